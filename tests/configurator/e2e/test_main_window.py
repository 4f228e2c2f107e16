#!/usr/bin/python3
"""End-to-end scenarios of the main window: the real vornconfigurator_e2e under
the hidapi stand-in, driven through the vorndriver plugin.

Usage (through ctest, which sets the VORN_E2E_* variables):
    test_main_window.py <Scenario>
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from vorne2e import Configurator, SensorListServer, sensor

BUTTONS = ("but_read", "but_write", "cb_pass_prot", "but_val", "but_calib")
USER_CONFIG = 17
READ_START = 4
WRITE_START = 1
WRITE_END = 3


def user_config_steps(app, sub, path=None):
    """Data bytes of the user-configuration transfer steps `sub` the program wrote."""
    out = []
    for w in app.writes(path):
        # 01 addr header [L data] crc
        if len(w) > 5 and w[2] & 0x1F == USER_CONFIG and w[2] & 0x20 and w[4] == sub:
            out.append(w[4:4 + w[3]])
    return out


class Scenarios(unittest.TestCase):

    def app(self, sensors, **kw):
        app = Configurator(sensors, **kw)
        self.addCleanup(app.stop)
        return app

    # ------------------------------------------------------------ hot-plug

    def test_HotPlug(self):
        app = self.app([sensor(1001), sensor(1002)])
        app.wait_entries(2)
        self.assertEqual(sorted(app.entries()), ["Tw4 - 1001", "Tw4 - 1002"])
        self.assertEqual(app.enabled(*BUTTONS), [True, False, False, False, False])
        first = app.entries()[0]
        app.plug(sensor(1003))
        items = app.wait_entries(3)
        self.assertEqual(items[2], "Tw4 - 1003")
        self.assertEqual(app.get("cb_adapter")["text"], first)
        # One diagnostic text per report on standard output.
        added = [l for l in app.stdout() if l.startswith("added: ")]
        self.assertGreaterEqual(len(added), 2)
        self.assertIn("serial_number: '1003'", added[-1])
        self.assertEqual(app.close()[0], 0)

    def test_Bootloader(self):
        app = self.app([sensor(1001)])
        app.wait_entries(["Tw4 - 1001"])
        app.plug(sensor(1004, product="Tw4 bootloader", device_class=1))
        app.wait_until(lambda: any("Tw4 bootloader" in l for l in app.stdout()),
                       what="the report of the bootloader")
        reported = time.monotonic()
        app.wait_entries(["Tw4 - 1001", "Tw4 bootloader - 1004"], timeout=6)
        self.assertGreater(time.monotonic() - reported, 2.0)
        # A Read of it: Discover and Description only, the bootloader text.
        app.select("cb_adapter", 1)
        before = len(app.writes("sim/hidraw1004"))
        app.read()
        self.assertEqual(app.commands("sim/hidraw1004")[before:], [1, 4])
        self.assertTrue(app.get("lab_name")["plain"].startswith("Bootloader for"))

    def test_Unplug(self):
        app = self.app([sensor(2001, password="geheim"), sensor(2002), sensor(2003)])
        app.wait_entries(3)
        current = app.get("cb_adapter")["text"]
        # Its prompt is open when the selected sensor goes.
        app.read()
        app.wait_until(lambda: app.get("Password")["visible"], what="the prompt")
        serial = int(current.split(" - ")[1])
        app.unplug("sim/hidraw%d" % serial)
        app.wait_entries(2)
        self.assertFalse(app.get("Password")["visible"])
        self.assertNotEqual(app.get("cb_adapter")["text"], current)
        self.assertEqual(app.get("lab_serial")["text"], "")
        self.assertEqual(app.enabled(*BUTTONS), [True, False, False, False, False])
        # The new current sensor reads as usual.
        app.read()
        app.wait_status("Reading configuration succeeded")
        now = app.get("cb_adapter")["text"]
        app.unplug("sim/hidraw%s" % now.split(" - ")[1])
        app.wait_entries(1)
        app.unplug(app.sensors[0]["path"])
        app.wait_entries(0)
        self.assertEqual(app.enabled(*BUTTONS), [False] * 5)
        self.assertEqual(app.get("lab_name")["text"], "")

    def test_SilentSensor(self):
        silent = sensor(3001, faults={"commands": [{"kind": "NoAnswer", "cmd": 4}] * 12})
        app = self.app([silent])
        app.wait_entries(1)
        app.read()
        self.assertIn(4, app.commands())
        self.assertNotIn(5, app.commands())  # the Read ended at the Description
        self.assertEqual(app.status(), "error from 'description': rx: no answer")
        self.assertEqual(app.get("lab_name")["text"], "")
        self.assertEqual(app.enabled(*BUTTONS), [True, False, False, False, False])
        # The window stays usable: a sensor that answers reads at once.
        app.plug(sensor(3002))
        app.wait_entries(2)
        app.select("cb_adapter", 1)
        app.read()
        self.assertEqual(app.get("lab_serial")["text"], "3002")
        self.assertEqual(app.close()[0], 0)

    # ------------------------------------------------------------ passwords

    def test_Passwords(self):
        app = self.app([sensor(4001, password="geheim")])
        app.wait_entries(1)
        mark = app.mark()
        app.read()
        app.wait_status("Error getting user config: wrong password", since=mark)
        self.assertEqual(app.prompt_text(), "Enter the password to unlock the current configuration")
        self.assertEqual(app.get("lab_serial")["text"], "4001")
        mark = app.mark()
        app.answer_password("falsch")
        # Refused again: the prompt hides and comes back, the message stands.
        app.wait_shown("Password", since=mark)
        self.assertEqual(app.status(), "Error getting user config: wrong password")
        self.assertTrue(app.get("Password")["visible"])
        self.assertEqual(app.get("password", window="Password")["text"], "")
        mark = app.mark()
        app.answer_password("geheim")
        app.wait_status("Reading configuration succeeded", since=mark)
        self.assertFalse(app.get("Password")["visible"])
        self.assertEqual(app.enabled(*BUTTONS), [True] * 5)
        # Never the password itself on the wire: the last Read_Start carries its hash.
        starts = user_config_steps(app, READ_START)
        self.assertEqual(len(starts[-1]), 11)
        self.assertNotIn(b"geheim", b"".join(app.writes()))

    def test_ProtectedWrite(self):
        app = self.app([sensor(5001)])
        app.wait_entries(1)
        app.read()
        app.wait_status("Reading configuration succeeded")
        app.check("cb_pass_prot", True)
        app.click("but_write")
        self.assertEqual(app.prompt_text(), "Enter a password to protect the new configuration")
        mark = app.mark()
        app.answer_password("neu")
        app.wait_status("Writing configuration succeeded", since=mark)
        self.assertFalse(app.get("cb_pass_prot")["checked"])
        self.assertEqual(app.enabled(*BUTTONS), [True, False, False, False, False])
        self.assertEqual(len(user_config_steps(app, WRITE_END)[-1]), 11)
        # Now the sensor refuses the empty password and takes the new one.
        mark = app.mark()
        app.read()
        app.wait_status("Error getting user config: wrong password", since=mark)
        mark = app.mark()
        app.answer_password("neu")
        app.wait_status("Reading configuration succeeded", since=mark)

    def test_WriteAfterTheSensorChanged(self):
        # The sensor under the window changes without a hot-plug report: its
        # channels, then another sensor on the same port with the same USB
        # serial string. Write then sends no record and asks for a Read.
        path = "sim/hidraw5101"
        app = self.app([sensor(5101)])
        app.wait_entries(1)
        app.read()
        app.wait_status("Reading configuration succeeded")
        one_channel = [{"short": "T", "name": "Temperature", "unit": "K", "display": 10}]
        app.write_sensors([sensor(5101, channels=one_channel)])
        app.click("but_write")
        self.assertEqual(app.status(),
                         "Writing configuration failed: the sensor is not the one that was read "
                         "(1 channels instead of 2): nothing was written; read the sensor again")
        self.assertEqual(user_config_steps(app, WRITE_START, path), [])
        self.assertTrue(app.get("but_write")["enabled"])
        mark = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=mark)

        # Swapped, with "Protect with password": no password reaches the
        # second sensor hashed with the first one's serial number.
        app.write_sensors([sensor(5102, path=path, usb_serial="5101")])
        self.assertEqual(app.entries(), ["Tw4 - 5101"])
        app.check("cb_pass_prot", True)
        app.click("but_write")
        app.answer_password("neu")
        app.wait_until(lambda: app.status().startswith("Writing configuration failed"),
                       what="the refused write")
        self.assertEqual(app.status(),
                         "Writing configuration failed: the sensor is not the one that was read "
                         "(serial number 5102 instead of 5101): nothing was written; read the "
                         "sensor again")
        self.assertEqual(user_config_steps(app, WRITE_START, path), [])
        # A new Read finds the second sensor, which still needs no password.
        mark = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=mark)
        self.assertEqual(app.get("lab_serial")["text"], "5102")
        mark = app.mark()
        app.click("but_write")
        app.wait_status("Writing configuration succeeded", since=mark)
        self.assertEqual(len(user_config_steps(app, WRITE_START, path)), 1)
        mark = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=mark)

    def test_PasswordAfterSwap(self):
        # The prompt stays open while the sensor is swapped for another on
        # the same port with the same USB serial string. Its answer reads the
        # sensor now there, with the password hashed on that one's serial
        # number: the first sensor's password is refused, the second's opens
        # the second's record.
        path = "sim/hidraw5201"
        app = self.app([sensor(5201, password="alpha")])
        app.wait_entries(1)
        mark = app.mark()
        app.read()
        app.wait_status("Error getting user config: wrong password", since=mark)
        three = [{"short": "T", "name": "Temperature", "unit": "K", "display": 10},
                 {"short": "RH", "name": "Humidity", "unit": "%", "display": 9},
                 {"short": "P", "name": "Pressure", "unit": "hPa", "display": 9}]
        app.write_sensors([sensor(5202, path=path, usb_serial="5201", password="beta",
                                  sensor_name="Beta", channels=three)])
        mark = app.mark()
        app.answer_password("alpha")
        app.wait_shown("Password", since=mark)
        self.assertEqual(app.status(), "Error getting user config: wrong password")
        self.assertEqual(app.get("lab_serial")["text"], "5202")
        self.assertEqual(app.enabled(*BUTTONS), [True, False, False, False, False])
        mark = app.mark()
        app.answer_password("beta")
        app.wait_status("Reading configuration succeeded", since=mark)
        self.assertEqual(app.get("lab_serial")["text"], "5202")
        self.assertIn("Beta", app.get("lab_name")["text"])
        self.assertEqual(app.enabled(*BUTTONS), [True] * 5)
        self.assertEqual(app.entries(), ["Tw4 - 5201"])
        # Its three channels, in the calibration window too.
        mark = app.mark()
        app.click("but_calib")
        app.wait_status("Reading configuration succeeded", since=mark, window="Calibration")
        self.assertEqual(app.get("tabWidget", window="Calibration")["items"],
                         ["Ch 1 - Temperature", "Ch 2 - Humidity", "Ch 3 - Pressure"])

    # ------------------------------------------------------- value window

    def value_window(self, entry):
        """A program with one sensor, read, and its value window shown; gives
        the program and the count of commands sent before the window."""
        app = self.app([entry])
        app.wait_entries(1)
        mark = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=mark)
        sent = len(app.commands())
        mark = app.mark()
        app.click("but_val")
        app.wait_shown("MeasValDialog", since=mark)
        return app, sent

    def test_MeasuringValues(self):
        moving = [{"short": "T", "name": "Temperature", "unit": "K", "display": 10,
                   "value": 21.5, "step": 0.5},
                  {"short": "RH", "name": "Humidity", "unit": "%", "display": 9,
                   "value": 45.0, "step": -1.0}]
        app, sent = self.value_window(sensor(9001, channels=moving, conversion_time_ms=20,
                                             pause_time_ms=100))
        self.assertFalse(app.get("centralwidget")["enabled"])

        def tiles():
            return [app.get("value", window="MeasValDialog", index=i)["text"] for i in (0, 1)]
        # The read at showing, then the read timer's first tick (1 s later).
        first = app.wait_until(lambda: (tiles(),) if tiles()[0] != "TextLabel" else None,
                               timeout=5, what="the first values")[0]
        self.assertEqual(first, ["21.50", "45.0"])
        second = app.wait_until(lambda: (tiles(),) if tiles()[0] != "21.50" else None,
                                timeout=5, what="the next values")[0]
        self.assertEqual(second, ["22.00", "44.0"])

        mark = app.mark()
        app.click("buttonBox", window="MeasValDialog", button="Close")
        app.wait_event(lambda e: e["event"] == "hidden" and e["window"] == "MeasValDialog",
                       since=mark)
        self.assertTrue(app.get("centralwidget")["enabled"])
        self.assertEqual(app.enabled(*BUTTONS), [True] * 5)
        # Meanwhile only the reader was on the bus: Trigger, ReadCurrentData,
        # and a Discover that names the sensor that answered.
        reads = app.commands()[sent:]
        self.assertGreaterEqual(len(reads), 6)
        self.assertEqual(reads, [12, 9, 1] * (len(reads) // 3))

    def test_MeasuringValuesAfterASwap(self):
        # Another sensor takes the port and the USB serial string while the
        # window is open: none of its values under the tiles' names, and the
        # window says what to do; opened again without a Read, the same.
        two = [{"short": "T", "name": "Temperature", "unit": "K", "display": 10, "value": 21.5},
               {"short": "RH", "name": "Humidity", "unit": "%", "display": 9, "value": 45.0}]
        app, _ = self.value_window(sensor(9101, channels=two, conversion_time_ms=20,
                                          pause_time_ms=100))

        def tiles():
            return [app.get("value", window="MeasValDialog", index=i)["text"] for i in (0, 1)]

        def notice():
            return app.get("lab_notice", window="MeasValDialog")
        app.wait_until(lambda: tiles()[0] == "21.50", timeout=5, what="the first values")
        self.assertFalse(notice()["visible"])
        app.write_sensors([sensor(9102, path="sim/hidraw9101", usb_serial="9101",
                                  channels=two[:1] + [dict(two[1], value=99.0)] + two[:1])])
        app.wait_until(lambda: notice()["visible"], timeout=5, what="the notice")
        self.assertEqual(tiles(), ["", ""])
        self.assertIn("9102", notice()["text"])
        self.assertIn("press Read", notice()["text"])

        mark = app.mark()
        app.click("buttonBox", window="MeasValDialog", button="Close")
        app.wait_event(lambda e: e["event"] == "hidden" and e["window"] == "MeasValDialog",
                       since=mark)
        mark = app.mark()
        app.click("but_val")
        app.wait_shown("MeasValDialog", since=mark)
        app.wait_until(lambda: notice()["visible"], timeout=5, what="the notice again")
        self.assertEqual(tiles(), ["", ""])
        path = os.path.join(os.environ["VORN_E2E_ARTEFACTS"], "value_window_swapped.png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        app.screenshot(path, window="MeasValDialog")

    def test_MeasuringClosedDuringConversion(self):
        # A 20 s conversion: Close comes while the reader waits for it.
        app, sent = self.value_window(sensor(9002, conversion_time_ms=20000, pause_time_ms=100))
        app.wait_until(lambda: app.commands()[sent:] == [12], what="the Trigger")
        time.sleep(0.5)  # well inside the conversion wait
        mark = app.mark()
        start = time.monotonic()
        app.click("buttonBox", window="MeasValDialog", button="Close")
        took = time.monotonic() - start
        print("Close returned after %.3f s" % took)
        app.wait_event(lambda e: e["event"] == "hidden" and e["window"] == "MeasValDialog",
                       since=mark)
        # Loose bound: the old stop waited out the conversion's 19.5 s left.
        self.assertLess(took, 5.0, "Close waited for the conversion")
        self.assertTrue(app.get("centralwidget")["enabled"])
        self.assertEqual(app.enabled(*BUTTONS), [True] * 5)
        # No ReadCurrentData after the stop, then or later.
        time.sleep(0.5)
        self.assertEqual(app.commands()[sent:], [12])
        # The sensor is free for the main window again.
        mark = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=mark)
        rc, _ = app.close()
        self.assertEqual(rc, 0)

    # ------------------------------------------------------------ download

    def test_DownloadNewer(self):
        with SensorListServer() as server:
            server.put_list({"VTH-2": {"firmware": {"number": 263, "variants": [
                {"version": "0.13", "compatible_print_numbers": [42], "filename": "x.zip",
                 "url": server.url("/transfer/vorn-sensors/fw/v0.13/x.zip")}]}}})
            app = self.app([sensor(6001)])
            app.wait_status("Updated configuration downloaded")
            self.assertEqual(app.red_lines(), [])
            app.wait_entries(1)
            app.read()
            button = app.get("but_fwup")
            self.assertTrue(button["visible"])
            self.assertEqual(button["text"], "v0.13 available")
            app.click("but_fwup")
            self.assertTrue(app.window("FwUpdater")["visible"])
            self.assertFalse(app.get("centralwidget")["enabled"])

    def test_DownloadMissing(self):
        with SensorListServer() as server:
            server.route(SensorListServer.LIST_PATH, status=404)
            app = self.app([sensor(6002)])
            app.wait_until(lambda: app.red_lines(), what="the red line")
            time.sleep(0.3)
            self.assertEqual(app.red_lines(), ["could not download 'vorn-sensors.json'"])
            self.assertEqual(app.status(), "")
            # The built-in list still offers its firmware.
            app.wait_entries(1)
            app.read()
            self.assertEqual(app.get("but_fwup")["text"], "v0.12 available")

    def test_Close(self):
        app = self.app([sensor(7001)])
        app.wait_entries(1)
        app.read()
        rc, took = app.close()
        self.assertEqual(rc, 0)
        self.assertLess(took, 1.0)

    def test_CloseWhileStalled(self):
        with SensorListServer() as server:
            server.route(SensorListServer.LIST_PATH, stall=30)
            app = self.app([sensor(7002)])
            app.wait_entries(1)
            rc, took = app.close()
            self.assertEqual(rc, 0)
            self.assertLess(took, 1.0)

    # ------------------------------------------------------------ start-up

    def test_CommandLineIgnored(self):
        # Not even the toolkit's own options reach it.
        app = self.app([sensor(8001)], args=["-reverse", "-style", "nosuchstyle", "--help"])
        app.wait_entries(1)
        direction = app.cmd("property", window="MainWindow", property="layoutDirection")["value"]
        self.assertEqual(direction, "LeftToRight")
        self.assertEqual(app.get("MainWindow")["title"], "Kiv VornConfigurator")
        self.assertEqual(app.close()[0], 0)

    def test_German(self):
        german = {"LC_ALL": "de_CH.UTF-8", "LANG": "de_CH.UTF-8", "LANGUAGE": "de_CH:de"}
        app = self.app([sensor(8002)], env=german)
        app.wait_entries(1)
        self.assertEqual(app.get("but_read")["text"], "Lesen")
        self.assertEqual(app.get("cb_pass_prot")["text"], "Mit Passwort sch\u00fctzen")
        app.read()
        app.wait_status("Konfiguration erfolgreich gelesen")
        self.assertEqual(app.get("but_fwup")["text"], "v0.12 verf\u00fcgbar")

    # ------------------------------------------------------------ screenshot

    def test_Screenshot(self):
        app = self.app([sensor(123456)], platform="xcb")
        app.wait_event(lambda e: e["event"] == "painted" and e["window"] == "MainWindow")
        app.wait_entries(1)
        app.read()
        app.wait_until(lambda: app.get("but_fwup")["visible"], what="the firmware offer")
        app.key("Ctrl+Shift+L")
        app.wait_until(lambda: app.get("dw_log")["visible"], what="the log pane")
        time.sleep(0.5)  # one more frame on the X server
        path = os.path.join(os.environ["VORN_E2E_ARTEFACTS"], "main_window.png")
        shot = app.screenshot(path)
        self.assertGreater(shot["width"], 300)
        self.assertGreater(os.path.getsize(path), 5000)

    # ------------------------------------------------------------ clean-up

    def test_TempFolder(self):
        # A scenario that fails with the program and the list server running
        # leaves nothing in the temporary folder.
        child = (
            "import unittest\n"
            "from vorne2e import Configurator, SensorListServer, sensor\n"
            "class Failing(unittest.TestCase):\n"
            "    def test_fails(self):\n"
            "        server = SensorListServer()\n"
            "        self.addCleanup(server.stop)\n"
            "        app = Configurator([sensor(123456)])\n"
            "        self.addCleanup(app.stop)\n"
            "        app.wait_entries(1)\n"
            "        self.fail('on purpose')\n"
            "unittest.main(argv=['child'])\n")
        with tempfile.TemporaryDirectory(prefix="cfg-e2e-tmp-") as tmp:
            r = subprocess.run([sys.executable, "-c", child], env=dict(os.environ, TMPDIR=tmp),
                               capture_output=True, text=True, timeout=60)
            self.assertNotEqual(r.returncode, 0, r.stderr)
            self.assertIn("on purpose", r.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), [])


if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else None
    argv = [sys.argv[0], "-v"] + (["Scenarios.test_" + name] if name else [])
    unittest.main(argv=argv)
