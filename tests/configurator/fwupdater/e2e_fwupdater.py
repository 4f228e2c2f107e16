#!/usr/bin/python3
"""End-to-end scenarios of the firmware update: the real vornconfigurator_e2e
under the hidapi stand-in, driven through the vorndriver plugin, updating the
simulated sensor from archives served by the test's HTTPS server.

The simulated bootloader takes a description of its own layout
(tests/sim/README.md, "The bootloader"); the archives are written here with
Python's zipfile and the description's SHA-256 comes from hashlib. Restarts
are played from the stand-in's trace: on the traced Reset the sensor's entry
is replaced by its bootloader, on the traced Leave by the application at the
new version.

Usage (through ctest, which sets the VORN_E2E_* variables):
    e2e_fwupdater.py <Scenario>
"""
import hashlib
import io
import json
import struct
import sys
import time
import unittest
import zipfile

from vorne2e import Configurator, SensorListServer, sensor

SERIAL = 123456
APP_PATH = "sim/hidraw%d" % SERIAL
BL_PATH = "sim/hidraw-bootloader"
BACK_PATH = "sim/hidraw-application"
# The built-in list's VTH-2 offers 0.12 at this path of the test server.
ARCHIVE_PATH = "/transfer/vorn-sensors/fw/v0.12/tw-4-263-v0.12.zip"

RESET, BOOTLOADER = 7, 13
BEGIN, DATA, END, APPLY, LEAVE = 1, 2, 3, 4, 10
SUCCESS = "bootloader operation successful"


def image_of(n):
    return bytes((i * 29 + 3 + (i >> 9)) & 0xFF for i in range(n))


def dsc_of(image, minor=12, sw_number=263, digest=None):
    """The simulated bootloader's description: version, software number,
    image length, SHA-256 of the image."""
    return struct.pack("<HHHI", 0, minor, sw_number, len(image)) + (
        digest or hashlib.sha256(image).digest())


def archive(image, dsc=None, sw_number=263):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("application.dsc", dsc if dsc is not None else dsc_of(image))
        z.writestr("application.dat", image)
        z.writestr("application.json", json.dumps(
            {"desc": {"application": {"sw_number": sw_number, "version": "0.12"}}}))
    return buf.getvalue()


def zipped(members, compression=zipfile.ZIP_DEFLATED):
    """A ZIP archive of (name, bytes) members."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


def damaged_archives():
    """(name, archive, the dialog's status) of archives the dialog refuses for
    the default sensor (software 263)."""
    image = image_of(800)
    meta = json.dumps({"desc": {"application": {"sw_number": 263, "version": "0.12"}}})
    good = archive(image)
    # A stored image with one byte flipped: its CRC no longer matches.
    flipped = bytearray(zipped([("application.dsc", dsc_of(image)), ("application.dat", image),
                                ("application.json", meta)], zipfile.ZIP_STORED))
    flipped[flipped.index(image[100:132]) + 5] ^= 0x40
    return [
        ("empty", b"", "the firmware archive is no ZIP archive"),
        ("truncated", good[:len(good) // 2], "the firmware archive is no ZIP archive"),
        ("damaged", bytes(flipped), "'application.dat' in the firmware archive is damaged"),
        ("no_metadata", zipped([("application.dsc", dsc_of(image)), ("application.dat", image)]),
         "'application.json' is missing in the firmware archive"),
        ("image_over_cap",
         zipped([("application.dsc", dsc_of(image)), ("application.dat", bytes(16 * 1024 * 1024 + 1)),
                 ("application.json", meta)]),
         "'application.dat' in the firmware archive is larger than 16 MiB"),
        ("other_sw_number", archive(image, sw_number=264), "Software number mismatch, abort"),
    ]


def bootloader_requests(app, path):
    """Data of every Bootloader request written to `path` (report 01 addr
    header L data crc)."""
    return [w[4:4 + w[3]] for w in app.writes(path)
            if len(w) > 4 and w[2] & 0x1F == BOOTLOADER and w[2] & 0x20]


def blocks(requests):
    """The description and the image as sent: Begin's type, then the chunks
    of the Data requests at their offsets."""
    out, current = {}, None
    for d in requests:
        if d[0] == BEGIN:
            current = out.setdefault(d[1], bytearray())
            current.clear()
        elif d[0] == DATA and current is not None:
            offset = struct.unpack_from("<I", d, 1)[0]
            assert offset == len(current), "chunk at %d after %d bytes" % (offset, len(current))
            current.extend(d[5:])
    return bytes(out.get(1, b"")), bytes(out.get(2, b""))


def resets(app, path=APP_PATH):
    """Codes of the Reset requests written to `path`."""
    return [w[8] for w in app.writes(path) if len(w) > 8 and w[2] & 0x1F == RESET]


class Scenarios(unittest.TestCase):

    def setUp(self):
        self.server = SensorListServer()
        self.addCleanup(self.server.stop)
        # No list on the server: the built-in one stands (its VTH-2 offers 0.12).
        self.server.route(SensorListServer.LIST_PATH, status=404)

    def app(self, sensors):
        app = Configurator(sensors)
        self.addCleanup(app.stop)
        return app

    def dialog_status(self, app):
        return app.get("status", window="FwUpdater")["text"]

    def wait_dialog_status(self, app, text, timeout=20.0):
        return app.wait_until(lambda: self.dialog_status(app) == text, timeout,
                              what="status %r (is %r)" % (text, self.dialog_status(app)))

    def open_dialog(self, app, entry, expect_button, button=False):
        """Reads the sensor of the adapter list's entry and opens the dialog
        with its shortcut, or with the main window's update button."""
        app.wait_entries([entry], timeout=8)
        app.read()
        # Only this showing counts: the dialog may have been shown before.
        since = app.mark()
        if button:
            app.click("but_fwup", window="MainWindow")
        else:
            app.key("Ctrl+Shift+F")
        app.wait_shown("FwUpdater", since=since)
        buttons = app.get("buttonBox", window="FwUpdater")["buttons"]
        ok = [b for b in buttons if b["standard"] == "Ok"][0]
        self.assertEqual(ok["text"], expect_button)
        self.assertTrue(ok["enabled"])

    def press(self, app):
        app.click("buttonBox", window="FwUpdater", button="Ok")

    def wait_server(self, since, event, timeout=10.0):
        """The first `event` of the archive's transfers after the first
        `since` ones (the server's record of what it sent)."""
        end = time.monotonic() + timeout
        while True:
            found = [e for e in self.server.events(ARCHIVE_PATH)[since:] if e["event"] == event]
            if found:
                return found[0]
            if time.monotonic() > end:
                raise TimeoutError("no %r of the archive's transfer (seen: %r)"
                                   % (event, self.server.events(ARCHIVE_PATH)))
            time.sleep(0.05)

    def in_bootloader(self, faults=None):
        entry = sensor(SERIAL, path=BL_PATH, product="Tw4 Bootloader")
        if faults:
            entry["faults"] = faults
        return entry

    # ------------------------------------------------------------ the road

    def test_Update(self):
        image = image_of(4000)
        zipped = archive(image)
        self.server.put(ARCHIVE_PATH, zipped)
        app = self.app([sensor(SERIAL)])
        self.open_dialog(app, "Tw4 - %d" % SERIAL, "Update")
        self.assertIn("Available version: <tt>0.12</tt>", app.get("label", window="FwUpdater")["text"])
        self.press(app)
        # The Reset into the bootloader, then the sensor comes back as it.
        app.wait_until(lambda: resets(app) == [10], 20, what="the Reset")
        app.write_sensors([self.in_bootloader()])
        # The run: description and image, Apply, Leave.
        app.wait_until(lambda: any(d[0] == LEAVE for d in bootloader_requests(app, BL_PATH)),
                       20, what="the Leave")
        app.write_sensors([sensor(SERIAL, path=BACK_PATH, fw_minor=12)])
        self.wait_dialog_status(app, SUCCESS)
        sent = bootloader_requests(app, BL_PATH)
        self.assertEqual([d[0] for d in sent if d[0] != DATA],
                         [BEGIN, END, BEGIN, END, APPLY, LEAVE])
        with zipfile.ZipFile(io.BytesIO(zipped)) as z:
            self.assertEqual(blocks(sent), (z.read("application.dsc"), z.read("application.dat")))
        # The discovery of the bootloader went to the log pane.
        self.assertTrue(any("Bootloader_1" in t for t, _ in app.log_lines()))
        self.assertEqual(app.get("progress", window="FwUpdater")["value"], 100)
        # Close, and a Read of the application shows the new version.
        app.click("buttonBox", window="FwUpdater", button="Close")
        app.wait_entries(["Tw4 - %d" % SERIAL], timeout=8)
        app.read()
        app.wait_status("Reading configuration succeeded")
        # The sensor's texts stand between direction isolates (U+2068 ... U+2069).
        self.assertTrue(app.get("lab_version")["text"].lstrip("\u2068").startswith("0.12"))
        self.assertEqual(app.close()[0], 0)

    def test_Install(self):
        image = image_of(1500)
        self.server.put(ARCHIVE_PATH, archive(image))
        app = self.app([self.in_bootloader()])
        self.open_dialog(app, "Tw4 Bootloader - %d" % SERIAL, "Install")
        self.press(app)
        self.wait_dialog_status(app, SUCCESS)
        self.assertEqual(resets(app, BL_PATH), [])
        self.assertEqual(blocks(bootloader_requests(app, BL_PATH))[1], image)

    def test_CloseStopsTheDownload(self):
        """Close, Escape and the title bar's close button each stop a slow
        download under way (the server sees the client go), and no Reset
        reaches the sensor in the time the download would have taken; closing
        the main window during a download ends the program the same way."""
        zipped = archive(image_of(4000))
        seconds = 3.0
        self.server.put(ARCHIVE_PATH, zipped)
        self.server.route(ARCHIVE_PATH, rate=len(zipped) / seconds)
        app = self.app([sensor(SERIAL)])
        entry = "Tw4 - %d" % SERIAL
        dismissals = [
            ("Close", lambda: app.click("buttonBox", window="FwUpdater", button="Close")),
            ("Escape", lambda: app.key("Escape", window="FwUpdater")),
            ("title bar", lambda: app.cmd("close", window="FwUpdater")),
        ]
        started = None
        for name, dismiss in dismissals:
            with self.subTest(name):
                self.open_dialog(app, entry, "Update", button=True)
                seen = len(self.server.events(ARCHIVE_PATH))
                self.press(app)
                self.wait_server(seen, "start")
                started = time.monotonic()
                since = app.mark()
                dismiss()
                app.wait_event(lambda e: e["event"] == "hidden" and e["class"] == "FwUpdater",
                               since=since)
                self.wait_server(seen, "aborted")
                self.assertEqual(self.dialog_status(app), "download cancelled")
        # Until the last download would have ended, and a second more: no
        # Reset, and the sensor still runs its application.
        time.sleep(max(0.0, started + seconds + 1.0 - time.monotonic()))
        self.assertEqual(resets(app), [])
        self.assertEqual([e["event"] for e in self.server.events(ARCHIVE_PATH)].count("complete"), 0)
        since = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=since)

        self.open_dialog(app, entry, "Update", button=True)
        seen = len(self.server.events(ARCHIVE_PATH))
        self.press(app)
        self.wait_server(seen, "start")
        rc, took = app.close()
        self.assertEqual(rc, 0)
        self.assertLess(took, 3.0)
        self.assertEqual(resets(app), [])

    def test_CloseAfterTheReset(self):
        """Closed right after the Reset and shown again before the bootloader
        comes: the bootloader that then turns up receives nothing of the
        closed update; read in the main window, it is offered Install, and
        that run is the only one it gets."""
        image = image_of(1500)
        self.server.put(ARCHIVE_PATH, archive(image))
        app = self.app([sensor(SERIAL)])
        self.open_dialog(app, "Tw4 - %d" % SERIAL, "Update")
        self.press(app)
        app.wait_until(lambda: resets(app) == [10], 20, what="the Reset")
        since = app.mark()
        app.click("buttonBox", window="FwUpdater", button="Close")
        app.wait_event(lambda e: e["event"] == "hidden" and e["class"] == "FwUpdater", since=since)
        # The sensor restarts: it leaves USB, and the dialog is shown again
        # before its bootloader comes.
        app.write_sensors([])
        app.wait_entries(0)
        # No entry, so no update button: the shortcut, sent until the dialog
        # shows (under the offscreen platform the first key after a dialog
        # has closed misses the main window).
        since = app.mark()
        for attempt in range(3):
            app.key("Ctrl+Shift+F")
            try:
                app.wait_shown("FwUpdater", since=since, timeout=2)
                break
            except TimeoutError:
                if attempt == 2:
                    raise
        self.assertEqual(app.get("label", window="FwUpdater")["text"], "no device available")
        app.write_sensors([self.in_bootloader()])
        app.wait_entries(["Tw4 Bootloader - %d" % SERIAL], timeout=8)
        # The report reached the dialog before this command.
        app.cmd("ping")
        self.assertEqual(app.writes(BL_PATH), [])
        self.assertNotEqual(self.dialog_status(app), "Bootloader activated, starting update")
        app.click("buttonBox", window="FwUpdater", button="Close")
        # Left in its bootloader, the sensor is offered Install.
        self.open_dialog(app, "Tw4 Bootloader - %d" % SERIAL, "Install", button=True)
        self.press(app)
        self.wait_dialog_status(app, SUCCESS)
        sent = bootloader_requests(app, BL_PATH)
        self.assertEqual([d[0] for d in sent if d[0] != DATA],
                         [BEGIN, END, BEGIN, END, APPLY, LEAVE])
        self.assertEqual(blocks(sent)[1], image)
        self.assertEqual(app.close()[0], 0)

    # ------------------------------------------------------------ refusals

    def test_WrongSoftwareNumber(self):
        self.server.put(ARCHIVE_PATH, archive(image_of(500), sw_number=264))
        app = self.app([self.in_bootloader()])
        self.open_dialog(app, "Tw4 Bootloader - %d" % SERIAL, "Install")
        self.press(app)
        self.wait_dialog_status(app, "Software number mismatch, abort")
        self.assertNotIn(BOOTLOADER, app.commands(BL_PATH))
        # The program prints it before the status changes; its reader thread
        # may take it in later.
        app.wait_until(lambda: "264 263" in app.stdout(), what="the printed software numbers")

    def test_DamagedArchive(self):
        # Each archive ends with its message before the sensor is touched: no
        # Reset, and the sensor goes on running its application.
        app = self.app([sensor(SERIAL)])
        for name, data, text in damaged_archives():
            with self.subTest(name):
                self.server.put(ARCHIVE_PATH, data)
                # The button: under the offscreen platform the first key
                # after a dialog has closed can miss the main window.
                self.open_dialog(app, "Tw4 - %d" % SERIAL, "Update", button=True)
                self.press(app)
                self.wait_dialog_status(app, text)
                self.assertEqual(resets(app), [])
                logged = ("fwupdater:sw number in update's metadata does not match"
                          if text == "Software number mismatch, abort"
                          else "fwupdater:error reading file: " + text)
                self.assertIn(logged, app.red_lines())
                app.click("buttonBox", window="FwUpdater", button="Close")
        # The program prints it before the status changes; its reader thread
        # may take it in later.
        app.wait_until(lambda: "264 263" in app.stdout(), what="the printed software numbers")
        # Still the application, and it still answers.
        since = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=since)
        self.assertEqual(app.entries(), ["Tw4 - %d" % SERIAL])
        self.assertNotIn(RESET, app.commands(APP_PATH))
        self.assertEqual(app.close()[0], 0)

    def test_Validation(self):
        image = image_of(2000)
        wrong = dsc_of(image, digest=hashlib.sha256(image + b"!").digest())
        self.server.put(ARCHIVE_PATH, archive(image, dsc=wrong))
        app = self.app([self.in_bootloader()])
        self.open_dialog(app, "Tw4 Bootloader - %d" % SERIAL, "Install")
        self.press(app)
        self.wait_dialog_status(app, "write image failed: Error_Validation")
        sent = [d[0] for d in bootloader_requests(app, BL_PATH)]
        self.assertNotIn(APPLY, sent)
        self.assertNotIn(LEAVE, sent)

    def test_RedirectToHttp(self):
        self.server.put("/plain/fw.zip", archive(image_of(100)))
        self.server.route(ARCHIVE_PATH, status=302,
                          location="http://127.0.0.1:%d/plain/fw.zip" % self.server.http_port)
        app = self.app([sensor(SERIAL)])
        self.open_dialog(app, "Tw4 - %d" % SERIAL, "Update")
        self.press(app)
        app.wait_until(lambda: self.dialog_status(app) not in ("", "downloading firmware"), 20,
                       what="the end of the download")
        self.assertNotEqual(self.dialog_status(app), "download complete, reboot to bootloader")
        time.sleep(0.5)
        self.assertEqual(resets(app), [])

    def test_UnplugMidImage(self):
        self.server.put(ARCHIVE_PATH, archive(image_of(60000)))
        # A slow flash, so the cable is pulled while the image goes.
        entry = self.in_bootloader()
        entry["bl_program_time_ms"] = 3
        app = self.app([entry])
        self.open_dialog(app, "Tw4 Bootloader - %d" % SERIAL, "Install")
        self.press(app)
        app.wait_until(lambda: sum(1 for d in bootloader_requests(app, BL_PATH) if d[0] == DATA)
                       > 50, 20, what="the image under way")
        app.unplug(BL_PATH)
        app.wait_until(lambda: self.dialog_status(app).startswith("write image failed: "), 20,
                       what="the failure")
        self.assertGreater(len(self.dialog_status(app)), len("write image failed: "))
        # The program goes on.
        self.assertGreaterEqual(app.cmd("ping")["ms"], 0)
        app.wait_entries(0)
        self.assertEqual(app.close()[0], 0)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    suite = unittest.TestSuite([Scenarios("test_" + sys.argv[1])])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
