#!/usr/bin/python3
"""End-to-end scenarios of the calibration window: the real
vornconfigurator_e2e under the hidapi stand-in, driven through the vorndriver
plugin; the main window opens the window, the file dialogs are the toolkit's
own.

Usage (through ctest, which sets the VORN_E2E_* variables):
    test_calibration_window.py <Scenario>
"""
import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from vorne2e import Configurator, sensor

CALIBRATION_CONFIG = 18
WRITE_START = 1


def shown_index(app, name):
    """The index (for the driver's `index`) of the one field `name` that is
    shown: the one on the current channel tab."""
    for i in range(8):
        if app.get(name, window="Calibration", index=i)["visible"]:
            return i
    raise AssertionError("no visible " + name)


def calibration_writes(app, path):
    """The Write_Start steps of calibration transfers the program sent."""
    return [w for w in app.writes(path)
            if len(w) > 5 and w[2] & 0x1F == CALIBRATION_CONFIG and w[2] & 0x20 and w[4] == WRITE_START]


def faults_applied(app, path):
    """The stand-in's trace events of changed faults put on the sensor at `path`."""
    return [e for e in app.trace() if e["event"] == "faults" and e["path"] == path]


class Scenarios(unittest.TestCase):

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="cal-e2e-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "Documents"))

    def app(self, sensors, **kw):
        app = Configurator(sensors, env={"HOME": self.home}, **kw)
        self.addCleanup(app.stop)
        return app

    def opened(self, serial=3001, **profile):
        """A program with one sensor, read, and its calibration window open
        with its first read done."""
        app = self.app([sensor(serial, **profile)])
        app.wait_entries(["Tw4 - %d" % serial])
        app.read()
        app.wait_status("Reading configuration succeeded")
        mark = app.mark()
        app.click("but_calib", window="MainWindow")
        app.wait_shown("Calibration", since=mark)
        app.wait_status("Reading configuration succeeded", since=mark, window="Calibration")
        return app

    def file_dialog(self, app, path, button):
        """Types `path` into the open file dialog and presses `button`."""
        app.wait_until(lambda: app.window("QFileDialog") and app.window("QFileDialog")["visible"],
                       what="the file dialog")
        app.type("fileNameEdit", path, window="QFileDialog", replace=True)
        app.click("buttonBox", window="QFileDialog", button=button)

    # ------------------------------------------------------------ opening

    def test_OpenReadCloseReopen(self):
        app = self.opened()
        tabs = app.get("tabWidget", window="Calibration")
        self.assertEqual(tabs["items"], ["Ch 1 - Temperature", "Ch 2 - Humidity"])
        self.assertEqual(app.get("Calibration")["title"], "Kiv VornConfigurator - Calibration")
        self.assertFalse(app.get("MainWindow")["enabled"])
        reads = app.commands("sim/hidraw3001").count(CALIBRATION_CONFIG)
        self.assertGreater(reads, 0)
        app.type("le_calibrator", "kept", window="Calibration", replace=True)
        # Closed: the main window reads the sensor again and comes back.
        mark = app.mark()
        app.click("buttonBox", window="Calibration", button="Close")
        app.wait_status("Reading configuration succeeded", since=mark)
        app.wait_until(lambda: app.get("MainWindow")["enabled"], what="the main window enabled")
        self.assertFalse(app.get("Calibration")["visible"])
        # Opened again: the same window as it was left, no read of its own.
        before = app.commands("sim/hidraw3001").count(CALIBRATION_CONFIG)
        mark = app.mark()
        app.key("Ctrl+Shift+C")
        app.wait_shown("Calibration", since=mark)
        time.sleep(0.3)
        self.assertEqual(app.commands("sim/hidraw3001").count(CALIBRATION_CONFIG), before)
        self.assertEqual(app.get("le_calibrator", window="Calibration")["text"], "kept")

    # ------------------------------------------------------------ calibrating

    def test_CsvPointsWriteReadBack(self):
        app = self.opened()
        csv_path = os.path.join(self.home, "Documents", "points.csv")
        with open(csv_path, "w") as f:
            f.write("Measured;Expected\n1;3\n2;5\n3;7\n")
        app.select("tabWidget", 0, window="Calibration")
        tab = {n: shown_index(app, n) for n in ("sb_order", "but_load", "table_calibPoints", "le_a0",
                                               "le_a1", "le_rangeEnd")}
        app.type("sb_order", "1", window="Calibration", replace=True, index=tab["sb_order"])
        ident = app.click("but_load", window="Calibration", index=tab["but_load"], wait=False)
        self.file_dialog(app, csv_path, "Open")
        app.reply(ident)
        table = app.get("table_calibPoints", window="Calibration", index=tab["table_calibPoints"])
        self.assertEqual(table["items"], [["1", "3"], ["2", "5"], ["3", "7"]])
        self.assertEqual(app.get("le_a0", window="Calibration", index=tab["le_a0"])["text"], "1.0")
        self.assertEqual(app.get("le_a1", window="Calibration", index=tab["le_a1"])["text"], "2.0")
        app.type("le_calibrator", "Jane", window="Calibration", replace=True)
        mark = app.mark()
        app.click("but_write", window="Calibration")
        app.wait_status("Writing configuration succeeded", since=mark, window="Calibration")
        self.assertEqual(len(calibration_writes(app, "sim/hidraw3001")), 1)
        # Read back: the record as the sensor holds it.
        app.type("le_calibrator", "", window="Calibration", replace=True)
        app.click("widget_2/but_read", window="Calibration")  # the window's, not a tab's
        self.assertEqual(app.get("le_calibrator", window="Calibration")["text"], "Jane")
        self.assertEqual(app.get("le_a1", window="Calibration", index=tab["le_a1"])["text"], "2.0")
        self.assertEqual(
            app.get("le_rangeEnd", window="Calibration", index=tab["le_rangeEnd"])["placeholder"], "3.0")

    def test_ExportImport(self):
        app = self.opened(3002)
        app.type("le_sensorName", "Lab", window="Calibration", replace=True)
        target = os.path.join(self.home, "Documents", "lab")
        mark = app.mark()
        ident = app.click("but_export", window="Calibration", wait=False)
        self.file_dialog(app, target, "Save")
        app.reply(ident)
        app.wait_status("Calibration data saved successfully", since=mark, window="Calibration")
        with open(target + ".vcal", "rb") as f:
            doc = json.loads(f.read().decode("ascii"))
        self.assertEqual(doc["id"], 101)
        self.assertEqual(doc["sensor"]["serial_number"], 3002)
        self.assertEqual(doc["config"]["name"], "Lab")
        # Imported again after a change: the file's content comes back.
        app.type("le_sensorName", "changed", window="Calibration", replace=True)
        ident = app.click("but_import", window="Calibration", wait=False)
        self.file_dialog(app, target + ".vcal", "Open")
        app.reply(ident)
        self.assertEqual(app.get("le_sensorName", window="Calibration")["text"], "Lab")

    # ------------------------------------------------------------ saving

    def export_to(self, app, path, replace=False):
        """Exports to `path` through the file dialog (confirming the dialog's
        question when the name exists) and returns the mark from before."""
        mark = app.mark()
        ident = app.click("but_export", window="Calibration", wait=False)
        app.wait_until(lambda: app.window("QFileDialog") and app.window("QFileDialog")["visible"],
                       what="the file dialog")
        app.type("fileNameEdit", path, window="QFileDialog", replace=True)
        save = app.click("buttonBox", window="QFileDialog", button="Save", wait=False)
        if replace:
            app.wait_until(lambda: app.window("QMessageBox") and app.window("QMessageBox")["visible"],
                           what="the question whether to replace the file")
            app.click("qt_msgbox_buttonbox", window="QMessageBox", button="Yes")
        app.reply(save)
        app.reply(ident)
        return mark

    def test_ExportFullDisk(self):
        """Export over an old file on a full disk (a small tmpfs): the old file
        stays as it was and the window says why, instead of leaving it empty
        and saying it was saved."""
        folder = os.path.join(self.home, "Documents", "full")
        os.makedirs(folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", folder],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (%s); the configurator's unit tests "
                          "cover the failed write by a file size limit" % mounted.stdout.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        app = self.opened(3004)
        app.type("le_sensorName", "Lab", window="Calibration", replace=True)
        old = os.path.join(folder, "lab.vcal")
        mark = self.export_to(app, old)
        app.wait_status("Calibration data saved successfully", since=mark, window="Calibration")
        with open(old, "rb") as f:
            before = f.read()
        # Fill the disk.
        with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"f" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        app.type("le_sensorName", "Changed", window="Calibration", replace=True)
        mark = self.export_to(app, old, replace=True)
        app.wait_status("No space left on device: '%s'" % old, since=mark, window="Calibration")
        with open(old, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(folder)), ["filler", "lab.vcal"])

    def test_ExportSpecialTarget(self):
        """Export to a name that is a FIFO, directly or through a symbolic
        link: refused as Import refuses it, and the FIFO stays a FIFO."""
        app = self.opened(3005)
        fifo = os.path.join(self.home, "Documents", "pipe.vcal")
        os.mkfifo(fifo)
        link = os.path.join(self.home, "Documents", "link.vcal")
        os.symlink(fifo, link)
        for target in (fifo, link):
            mark = self.export_to(app, target, replace=True)
            app.wait_status("not a regular file: '%s'" % target, since=mark, window="Calibration")
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertTrue(os.path.islink(link))
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "Documents"))),
                         ["link.vcal", "pipe.vcal"])

    # ------------------------------------------------------------ a silent sensor

    def test_SilentRead(self):
        # The first read gets no answer: nothing to write until a read succeeds.
        path = "sim/hidraw3004"
        silent = {"commands": [{"kind": "NoAnswer", "cmd": CALIBRATION_CONFIG}]}
        app = self.app([sensor(3004, faults=silent)])
        app.wait_entries(["Tw4 - 3004"])
        app.read()
        app.wait_status("Reading configuration succeeded")
        mark = app.mark()
        app.click("but_calib", window="MainWindow")
        failed = ("Error reading calibration config: error from 'read_calibration_config_start': "
                  "rx: no answer")
        app.wait_status(failed, since=mark, window="Calibration")
        self.assertFalse(app.get("but_write", window="Calibration")["enabled"])
        app.click("widget_2/but_read", window="Calibration")
        self.assertTrue(app.get("but_write", window="Calibration")["enabled"])
        # A record written, and read back.
        app.type("le_calibrator", "Jane", window="Calibration", replace=True)
        mark = app.mark()
        app.click("but_write", window="Calibration")
        app.wait_status("Writing configuration succeeded", since=mark, window="Calibration")
        app.click("widget_2/but_read", window="Calibration")
        self.assertEqual(app.get("le_calibrator", window="Calibration")["text"], "Jane")

        # Silent for one Read: the window keeps the record and says the read
        # failed; the next Write stores that record, not an empty one.
        applied = len(faults_applied(app, path))
        app.write_sensors([sensor(3004, faults=dict(silent, round=2))])
        app.wait_until(lambda: len(faults_applied(app, path)) > applied, what="the fault queued")
        mark = app.mark()
        app.click("widget_2/but_read", window="Calibration")
        app.wait_status(failed, since=mark, window="Calibration")
        self.assertEqual(app.get("le_calibrator", window="Calibration")["text"], "Jane")
        self.assertEqual(app.get("le_sensorName", window="Calibration")["text"], "")
        writes = len(calibration_writes(app, path))
        mark = app.mark()
        app.click("but_write", window="Calibration")
        app.wait_status("Writing configuration succeeded", since=mark, window="Calibration")
        self.assertEqual(len(calibration_writes(app, path)), writes + 1)
        app.type("le_calibrator", "", window="Calibration", replace=True)
        app.click("widget_2/but_read", window="Calibration")
        self.assertEqual(app.get("le_calibrator", window="Calibration")["text"], "Jane")

    # ------------------------------------------------------------ a changed sensor

    def test_WriteAfterSwap(self):
        # Another sensor on the same port, with the same USB serial string:
        # the enumeration cannot tell, the Write does, and sends no record.
        app = self.opened(3005)
        path = "sim/hidraw3005"
        app.type("le_calibrator", "Jane", window="Calibration", replace=True)
        app.write_sensors([sensor(3006, path=path, usb_serial="3005")])
        app.click("but_write", window="Calibration")
        self.assertEqual(
            app.get("statusbar", window="Calibration")["text"],
            "Writing configuration failed: the sensor is not the one that was read (serial "
            "number 3006 instead of 3005): nothing was written; read the sensor again")
        self.assertEqual(calibration_writes(app, path), [])
        self.assertEqual(app.entries(), ["Tw4 - 3005"])

    def test_ReadAfterSwap(self):
        # The window's own Read after the swap reads nothing and says what to
        # do; Export still pairs the record with the sensor it came from.
        # Doing as told brings the new sensor's record under its own tabs.
        app = self.opened(3007)
        path = "sim/hidraw3007"
        app.type("le_calibrator", "Anna", window="Calibration", replace=True)
        mark = app.mark()
        app.click("but_write", window="Calibration")
        app.wait_status("Writing configuration succeeded", since=mark, window="Calibration")
        three = [{"short": "T", "name": "Temperature", "unit": "K", "display": 10},
                 {"short": "RH", "name": "Humidity", "unit": "%", "display": 9},
                 {"short": "P", "name": "Pressure", "unit": "hPa", "display": 9}]
        app.write_sensors([sensor(3008, path=path, usb_serial="3007", channels=three)])
        reads = app.commands(path).count(CALIBRATION_CONFIG)
        app.click("widget_2/but_read", window="Calibration")
        self.assertEqual(
            app.get("statusbar", window="Calibration")["text"],
            "Error reading calibration config: the sensor is not the one that was read (serial "
            "number 3008 instead of 3007); close this window to read the new sensor")
        self.assertEqual(app.commands(path).count(CALIBRATION_CONFIG), reads)
        self.assertEqual(app.get("le_calibrator", window="Calibration")["text"], "Anna")
        self.assertEqual(app.get("tabWidget", window="Calibration")["items"],
                         ["Ch 1 - Temperature", "Ch 2 - Humidity"])
        target = os.path.join(self.home, "Documents", "after-swap")
        ident = app.click("but_export", window="Calibration", wait=False)
        self.file_dialog(app, target, "Save")
        app.reply(ident)
        with open(target + ".vcal", "rb") as f:
            doc = json.loads(f.read().decode("ascii"))
        self.assertEqual(doc["sensor"]["serial_number"], 3007)
        self.assertEqual(doc["config"]["calibrator"], "Anna")
        self.assertEqual(sorted(doc["config"]["channel_data"]), ["1", "2"])

        # Closed: the main window reads the new sensor; opened again: a new
        # window with its three tabs and its own (empty) record.
        mark = app.mark()
        app.click("buttonBox", window="Calibration", button="Close")
        app.wait_status("Reading configuration succeeded", since=mark)
        self.assertEqual(app.get("lab_serial", window="MainWindow")["text"], "3008")
        mark = app.mark()
        app.click("but_calib", window="MainWindow")
        app.wait_status("Reading configuration succeeded", since=mark, window="Calibration")
        self.assertEqual(app.get("tabWidget", window="Calibration")["items"],
                         ["Ch 1 - Temperature", "Ch 2 - Humidity", "Ch 3 - Pressure"])
        self.assertEqual(app.get("le_calibrator", window="Calibration")["text"], "")
        ident = app.click("but_export", window="Calibration", wait=False)
        self.file_dialog(app, target + "-2", "Save")
        app.reply(ident)
        with open(target + "-2.vcal", "rb") as f:
            doc = json.loads(f.read().decode("ascii"))
        self.assertEqual(doc["sensor"]["serial_number"], 3008)
        self.assertEqual(sorted(doc["config"]["channel_data"]), ["1", "2", "3"])

    # ------------------------------------------------------------ unplugging

    def test_UnplugWhileOpen(self):
        app = self.opened()
        app.unplug("sim/hidraw3001")
        app.wait_until(lambda: app.window("Calibration") is None, what="the window dropped")
        app.wait_until(lambda: app.get("MainWindow")["enabled"], what="the main window enabled")
        self.assertEqual(app.entries(), [])

    def test_UnplugDuringFileDialog(self):
        app = self.opened()
        ident = app.click("but_export", window="Calibration", wait=False)
        app.wait_until(lambda: app.window("QFileDialog") and app.window("QFileDialog")["visible"],
                       what="the file dialog")
        app.unplug("sim/hidraw3001")
        app.reply(ident, timeout=15)
        app.wait_until(lambda: app.window("Calibration") is None, what="the window dropped")
        app.wait_until(lambda: app.get("MainWindow")["enabled"], what="the main window enabled")
        self.assertEqual(app.window("QFileDialog"), None)
        self.assertEqual(app.close()[0], 0)

    # ------------------------------------------------------------ screenshot

    def test_Screenshot(self):
        app = self.app([sensor(3003)], platform="xcb")
        app.wait_entries(["Tw4 - 3003"])
        app.read()
        mark = app.mark()
        app.click("but_calib", window="MainWindow")
        app.wait_shown("Calibration", since=mark)
        app.wait_status("Reading configuration succeeded", since=mark, window="Calibration")
        app.wait_event(lambda e: e["event"] == "painted" and e["class"] == "Calibration", since=mark)
        time.sleep(0.3)
        path = os.path.join(os.environ["VORN_E2E_ARTEFACTS"], "calibration_window.png")
        shot = app.screenshot(path, window="Calibration")
        self.assertGreater(shot["width"], 500)
        self.assertTrue(os.path.getsize(path) > 0)


if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else None
    argv = [sys.argv[0], "-v"] + (["Scenarios.test_" + name] if name else [])
    result = unittest.main(argv=argv, exit=False).result
    # 77: skipped (CTest's SKIP_RETURN_CODE), as a scenario that cannot run here.
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and result.testsRun == len(result.skipped) else 0)
