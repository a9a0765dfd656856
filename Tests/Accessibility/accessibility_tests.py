"""The mixer as a screen reader meets it: the real app, from its bundle, on a virtual display with
a system tray, read through the accessibility bus (AT-SPI) that every Linux screen reader reads,
and worked with the keyboard and the pointer as a person would (xdotool).

    accessibility_tests.py --app <build>/Velloran.app [unittest options]

Every wait is bounded and waits for the condition it checks. The end of the app's log is printed
when the tests end (CTest shows it when one failed); KEEP_A11Y_FOLDER=1 keeps the run's folder."""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

PATIENCE = 60.0
TRAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "system_tray.py")

# Applications sorted by name around the browser, a name that looks like markup and a tab title
# that does: a screen reader must read them verbatim, and meet the browser's tabs under it.
SCENARIO = """{
  "devices": [{"uid": "Speakers", "outputChannels": [2], "default": true}],
  "capturePermission": true,
  "applications": [
    {"name": "Beta Radio", "bundleIdentifier": "com.example.BetaRadio",
     "signal": {"kind": "constant", "amplitude": 0.5}},
    {"name": "Zither <b>Live & Co", "bundleIdentifier": "com.example.Zither",
     "signal": {"kind": "constant", "amplitude": 0.5}}
  ],
  "browser": {
    "name": "Chromium", "bundleIdentifier": "org.chromium.Chromium",
    "userDataFolder": "Chromium", "nativeMessagingHost": "app.corbelwick.velloran",
    "signal": {"kind": "constant", "amplitude": 0.25},
    "tabs": [{"title": "Song <b>loud</b> &amp; clear", "audible": true},
             {"title": "Lecture", "audible": true},
             {"title": "Notes", "audible": false}]
  }
}
"""
TAB_TITLES = ["Song <b>loud</b> &amp; clear", "Lecture"]


def eventually(condition, what, patience=PATIENCE):
    """Retries `condition` until it gives something true, which it returns; fails naming `what`."""
    give_up = time.monotonic() + patience
    last_error = None
    while True:
        try:
            result = condition()
            if result:
                return result
        except Exception as error:  # The tree changes under a reader: asked again.
            last_error = error
        if time.monotonic() > give_up:
            raise AssertionError("gave up waiting for %s (last error: %r)" % (what, last_error))
        time.sleep(0.05)


def read_line(stream, what, patience=PATIENCE):
    """The next line a helper prints, within the patience."""
    ready, _, _ = select.select([stream], [], [], patience)
    if not ready:
        raise AssertionError("%s printed nothing" % what)
    line = stream.readline()
    if not line:
        raise AssertionError("%s ended" % what)
    return line.decode().strip()


class Desktop:
    """A virtual display with a session bus, the accessibility bus and a system tray."""

    def __init__(self, folder):
        self.processes = []
        try:
            self.start_all(folder)
        except BaseException:
            self.close()
            raise

    def start_all(self, folder):
        self.runtime = os.path.join(folder, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.environment = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=folder)
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "QT_STYLE_OVERRIDE",
                     "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
            self.environment.pop(name, None)

        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as numbers:
            self.environment["DISPLAY"] = ":" + read_line(numbers, "Xvfb")

        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.environment["DBUS_SESSION_BUS_ADDRESS"] = read_line(bus.stdout, "dbus-daemon")
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                   stderr=subprocess.DEVNULL)
        eventually(lambda: self.bus_has_owner("org.a11y.Bus"), "the accessibility bus")

        self.tray = self.start([sys.executable, TRAY], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
        assert read_line(self.tray.stdout, "the tray") == "tray"

    def start(self, command, **options):
        process = subprocess.Popen(command, env=self.environment, **options)
        self.processes.append(process)
        return process

    def bus_has_owner(self, name):
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=self.environment, capture_output=True, text=True, timeout=PATIENCE)
        return "boolean true" in answer.stdout

    def docked_icon(self):
        """Where the tray put the next icon that docked: (window, x, y, width, height)."""
        words = read_line(self.tray.stdout, "the tray").split()
        assert words[0] == "icon", words
        return tuple(int(word) for word in words[1:])

    def xdotool(self, *arguments):
        subprocess.run(["xdotool"] + [str(argument) for argument in arguments],
                       env=self.environment, check=True, timeout=PATIENCE)

    def close(self):
        for process in reversed(self.processes):
            end(process)


def end(process):
    """Ends a process this test started, and closes the pipes to it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()


def child_processes(parent):
    """(pid, name) of each process whose parent is `parent`."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == parent and fields[0] != "Z":
            children.append((int(entry), name))
    return children


class ScreenReaderTest(unittest.TestCase):
    """One app for the whole class: its tests run in the order of their names, as a person's
    session goes, from the first opening of the panel on."""

    app_bundle = None
    clicks = 0

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velloran-a11y-")
        cls.app = None
        cls.log = None
        cls.desktop = None
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.desktop = Desktop(cls.folder)
        os.environ["DISPLAY"] = cls.desktop.environment["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = cls.desktop.environment["DBUS_SESSION_BUS_ADDRESS"]
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        cls.Atspi = Atspi
        # The bindings of this version name each interface's getter as deprecated, with no
        # other name to use.
        warnings.filterwarnings("ignore", category=DeprecationWarning, module=__name__)

        home = os.path.join(cls.folder, "home")
        for name in ("config", "data/Chromium", "cache"):
            os.makedirs(os.path.join(home, name))
        scenario = os.path.join(cls.folder, "scenario.json")
        with open(scenario, "w") as file:
            file.write(SCENARIO)
        environment = dict(cls.desktop.environment,
                           XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"),
                           VELLORAN_AUDIO_SCENARIO=scenario,
                           QT_QPA_PLATFORM="xcb",
                           QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           LANGUAGE="en", LC_ALL="C.UTF-8")
        cls.log = open(os.path.join(cls.folder, "app.log"), "wb")
        cls.app = subprocess.Popen([os.path.join(cls.app_bundle, "Contents/MacOS/Velloran")],
                                   env=environment, stdin=subprocess.PIPE, stdout=cls.log,
                                   stderr=cls.log)
        cls.icon = cls.desktop.docked_icon()
        cls.root = eventually(cls.find_app, "the app on the accessibility bus")
        # Every read goes to the app: nothing is answered from a cache of this process.
        cls.root.set_cache_mask(Atspi.Cache.NONE)

    @classmethod
    def tearDownClass(cls):
        if cls.app is not None:
            end(cls.app)
        if cls.log is not None:
            cls.log.close()
            with open(cls.log.name, errors="replace") as log:
                print("The app's log ends:\n" + "".join(log.readlines()[-40:]), file=sys.stderr)
        if cls.desktop is not None:
            cls.desktop.close()
        if os.environ.get("KEEP_A11Y_FOLDER"):
            print("kept", cls.folder, file=sys.stderr)
        else:
            shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def find_app(cls):
        desktop = cls.Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            if app is not None and app.get_process_id() == cls.app.pid:
                return app
        return None

    # What a screen reader meets.

    def has_state(self, node, state):
        return node.get_state_set().contains(state)

    def nodes(self, node):
        """`node` and everything under it, in the order a screen reader reads them."""
        yield node
        for index in range(node.get_child_count()):
            child = node.get_child_at_index(index)
            if child is not None:
                yield from self.nodes(child)

    def panel(self):
        """The shown window of the app that holds the mixer, or None."""
        for index in range(self.root.get_child_count()):
            window = self.root.get_child_at_index(index)
            if window is None or not self.has_state(window, self.Atspi.StateType.SHOWING):
                continue
            if any(node.get_role() == self.Atspi.Role.SLIDER for node in self.nodes(window)):
                return window
        return None

    def find(self, role, name, within=None):
        for node in self.nodes(within or self.panel()):
            if node.get_role() == role and node.get_name() == name:
                return node
        return None

    def slider(self, name):
        return self.find(self.Atspi.Role.SLIDER, name)

    def button(self, name):
        return self.find(self.Atspi.Role.PUSH_BUTTON, name)

    def reading(self, slider):
        value = slider.get_value_iface()
        return (value.get_current_value(), value.get_minimum_value(), value.get_maximum_value(),
                value.get_minimum_increment())

    def sliders_in_reading_order(self):
        return [node.get_name() for node in self.nodes(self.panel())
                if node.get_role() == self.Atspi.Role.SLIDER]

    # What a person does.

    def click_icon(self):
        # Each click a few pixels from the last, so that two in quick succession are two clicks,
        # not a double click.
        _, x, y, width, height = self.icon
        ScreenReaderTest.clicks += 1
        x += width // 3 if self.clicks % 2 else 2 * width // 3
        self.desktop.xdotool("mousemove", x, y + height // 2, "click", "1")

    def open_panel(self):
        # A click that comes right after the panel closed is taken for the click that closed it
        # and ignored: clicked again until it opens.
        def opened():
            if self.panel() is None:
                self.click_icon()
                try:
                    return eventually(self.panel, "the panel", patience=5)
                except AssertionError:
                    return None
            return self.panel()
        return eventually(opened, "the panel to open")

    def press(self, *keys):
        self.desktop.xdotool("key", "--clearmodifiers", *keys)

    # The session.

    def test_1_the_panel_is_a_window_a_screen_reader_browses_and_the_keyboard_starts_on_got_it(self):
        self.click_icon()
        panel = eventually(self.panel, "a shown window with the mixer under the application")
        # Every text of it can be reviewed, not only the focused control.
        labels = [node.get_name() for node in self.nodes(panel)
                  if node.get_role() == self.Atspi.Role.LABEL]
        self.assertIn("Welcome to Velloran", labels)
        # The keyboard starts where a Space pressed before reading changes no setting.
        focused = eventually(
            lambda: next((node for node in self.nodes(panel)
                          if self.has_state(node, self.Atspi.StateType.FOCUSED)), None),
            "a focused control")
        self.assertEqual((focused.get_role(), focused.get_name()),
                         (self.Atspi.Role.PUSH_BUTTON, "Got It"))
        self.press("space")
        eventually(lambda: self.button("Got It") is None
                   or not self.has_state(self.button("Got It"), self.Atspi.StateType.SHOWING),
                   "the welcome card to go")
        crash_reports = self.find(self.Atspi.Role.CHECK_BOX, "Send Crash Reports")
        self.assertTrue(crash_reports is None
                        or not self.has_state(crash_reports, self.Atspi.StateType.CHECKED))
        self.assertIn(panel.get_role(), (self.Atspi.Role.WINDOW, self.Atspi.Role.FRAME))
        self.assertEqual(panel.get_name(), "Velloran")
        # At the tray icon: under it, inside the screen.
        extents = panel.get_extents(self.Atspi.CoordType.SCREEN)
        _, x, y, width, height = self.icon
        self.assertGreaterEqual(extents.y, y + height)
        self.assertLessEqual(extents.y, y + height + 8)
        self.assertLessEqual(extents.x + extents.width, 1280)
        self.assertLessEqual(extents.x, x)

    def test_2_the_panel_closes_on_escape_on_its_icon_and_when_it_loses_the_keyboard(self):
        # As a menu does.
        self.open_panel()
        self.press("Escape")
        eventually(lambda: self.panel() is None, "Escape to close the panel")
        self.open_panel()
        self.click_icon()
        eventually(lambda: self.panel() is None, "a click on the icon to close the panel")
        # Its own menu takes the keyboard, and leaves the panel open: Escape closes the menu, and
        # then the panel.
        self.open_panel()
        # The menu button, before the Quit button.
        self.assertTrue(self.button("Quit").get_component_iface().grab_focus())
        eventually(lambda: self.has_state(self.button("Quit"), self.Atspi.StateType.FOCUSED),
                   "the Quit button focused")
        self.press("shift+Tab")
        eventually(lambda: self.has_state(self.button("More"), self.Atspi.StateType.FOCUSED),
                   "the menu button focused")
        self.press("space")
        eventually(lambda: self.has_state(self.button("More"), self.Atspi.StateType.PRESSED),
                   "the menu open")
        self.assertIsNotNone(self.panel())
        self.press("Escape")
        eventually(lambda: not self.has_state(self.button("More"), self.Atspi.StateType.PRESSED),
                   "the menu closed")
        self.assertIsNotNone(self.panel())
        self.press("Escape")
        eventually(lambda: self.panel() is None, "Escape to close the panel after its menu")
        self.open_panel()
        # Another window takes the keyboard, as a click elsewhere gives it.
        self.desktop.xdotool("windowfocus", "--sync", self.icon[0])
        eventually(lambda: self.panel() is None, "the panel to close when it lost the keyboard")

    def test_3_sliders_read_the_per_cent_their_rows_show_and_say_when_they_are_muted(self):
        self.open_panel()
        eventually(lambda: self.slider("Beta Radio"), "the row of Beta Radio")
        self.assertEqual(self.reading(self.slider("Beta Radio")), (100.0, 0.0, 100.0, 1.0))
        self.assertEqual(self.slider("Beta Radio").get_description(), "")

        # Set as a screen reader sets it, then one arrow key down: one per cent.
        self.assertTrue(self.slider("Beta Radio").get_value_iface().set_current_value(50))
        eventually(lambda: self.slider("Beta Radio").get_value_iface().get_current_value() == 50,
                   "the slider at 50")
        self.slider("Beta Radio").get_component_iface().grab_focus()
        eventually(lambda: self.has_state(self.slider("Beta Radio"),
                                          self.Atspi.StateType.FOCUSED), "the slider focused")
        self.press("Left")
        eventually(lambda: self.slider("Beta Radio").get_value_iface().get_current_value() == 49,
                   "the slider at 49 after one Left")

        # Muted: the value stays what the row shows, and the description says it is muted.
        self.button("Mute Beta Radio").get_action_iface().do_action(0)
        eventually(lambda: self.slider("Beta Radio").get_description() == "Muted, 49%",
                   "the muted slider's description")
        self.assertEqual(self.reading(self.slider("Beta Radio"))[0], 49.0)
        self.button("Unmute Beta Radio").get_action_iface().do_action(0)
        eventually(lambda: self.slider("Beta Radio").get_description() == "",
                   "the description of the unmuted slider")

        # A tab under a muted browser is silenced: it says so too.
        self.button("Mute Chromium").get_action_iface().do_action(0)
        for title in TAB_TITLES:
            eventually(lambda: self.slider(title).get_description() == "Muted, 100%",
                       "the silenced tab " + title)
        self.button("Unmute Chromium").get_action_iface().do_action(0)
        for title in TAB_TITLES:
            eventually(lambda: self.slider(title).get_description() == "", "the tab " + title)

    def test_4_names_and_descriptions_are_plain_text(self):
        panel = self.open_panel()
        tab = TAB_TITLES[0]
        eventually(lambda: self.slider(tab), "the tab's row")
        mute = self.button("Mute " + tab)
        self.assertEqual(mute.get_description(), "Mute " + tab)
        self.assertEqual(self.button("Mute Zither <b>Live & Co").get_description(),
                         "Mute Zither <b>Live & Co")
        for node in self.nodes(panel):
            for text in (node.get_name(), node.get_description()):
                for markup in ("<p", "</p>", "&lt;", "&gt;", "&nbsp;", "\u00a0", "<html"):
                    self.assertNotIn(markup, text, "%s %r" % (node.get_role_name(), text))

    def test_5_rows_are_read_in_their_order_on_screen(self):
        self.open_panel()
        expected = ["Beta Radio", "Chromium"] + TAB_TITLES + ["Zither <b>Live & Co"]
        eventually(lambda: sorted(self.sliders_in_reading_order()) == sorted(expected),
                   "a row for each application and audible tab")
        # The browser's tabs come again after the rows below it were made: its host goes, while
        # the browser is held, and comes back when the browser goes on.
        browser = next(pid for pid, name in child_processes(self.app.pid) if name == "Chromium")
        host = next(pid for pid, name in child_processes(browser) if name == "velloran-host")
        os.kill(browser, signal.SIGSTOP)
        try:
            os.kill(host, signal.SIGKILL)
            eventually(lambda: all(self.slider(title) is None for title in TAB_TITLES),
                       "the tabs to go with their host")
        finally:
            os.kill(browser, signal.SIGCONT)
        eventually(lambda: all(self.slider(title) is not None for title in TAB_TITLES),
                   "the tabs to come back")

        def on_screen():
            sliders = [node for node in self.nodes(self.panel())
                       if node.get_role() == self.Atspi.Role.SLIDER]
            return [node.get_name() for node in sorted(
                sliders, key=lambda node: node.get_extents(self.Atspi.CoordType.SCREEN).y)]
        self.assertEqual(on_screen(), expected)
        self.assertEqual(self.sliders_in_reading_order(), expected)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    arguments, rest = parser.parse_known_args()
    ScreenReaderTest.app_bundle = arguments.app
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
