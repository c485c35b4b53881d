#!/usr/bin/env python3
"""Runs the real `quillo` under its own Xvfb and uses it as a person would, with synthetic keys and clicks
(xdotool), checking only what can be seen from outside: the store (read through quillo-cli), the
clipboard (xclip) and the window list. Every wait polls an observable state against a deadline.

usage: real_window_journeys.py QUILLO QUILLO_CLI ARTIFACT_DIR

Exit status 0 when every journey passed, 1 on a failure (a screenshot of the screen is kept and its path
printed), 77 when the X tools are missing (ctest shows the test as skipped).
"""
import ctypes
import ctypes.util
import hashlib
import hmac
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

QUILLO, CLI, ARTIFACTS = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
TOOLS = ['Xvfb', 'xdotool', 'xclip', 'xwininfo', 'xmessage', 'import']
if os.environ.get('QUILLO_JOURNEY_WM'):
    TOOLS += [os.environ['QUILLO_JOURNEY_WM'], 'xprop']
WINDOW_TITLE = '^Quillo$'
# Secrets of test accounts only; never printed.
SECRETS = {
    'alice': 'JBSWY3DPEHPK3PXP',
    'bob': 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ',
    'carol': 'MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U',
}


class JourneyFailure(Exception):
    pass


def totp(secret_b32, at, digits=6, period=30):
    """An independent TOTP (RFC 6238, SHA-1) from Python's standard library."""
    import base64
    key = base64.b32decode(secret_b32 + '=' * (-len(secret_b32) % 8))
    mac = hmac.new(key, struct.pack('>Q', int(at) // period), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    value = (struct.unpack('>I', mac[offset:offset + 4])[0] & 0x7FFFFFFF) % (10 ** digits)
    return str(value).zfill(digits)


class Session:
    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ)
        for name in ('WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'SESSION_MANAGER', 'DBUS_SESSION_BUS_ADDRESS'):
            self.env.pop(name, None)
        home = os.path.join(root, 'home')
        runtime = os.path.join(root, 'runtime')
        for folder in (home, runtime):
            os.makedirs(folder, mode=0o700)
        self.env.update({
            'HOME': home,
            'XDG_DATA_HOME': os.path.join(home, 'data'),
            'XDG_CONFIG_HOME': os.path.join(home, 'config'),
            'XDG_CACHE_HOME': os.path.join(home, 'cache'),
            'XDG_RUNTIME_DIR': runtime,
            'QT_QPA_PLATFORM': 'xcb',
            'LANG': 'C.UTF-8',
            'NO_AT_BRIDGE': '1',
        })
        self.xvfb = None
        self.wm = None
        self.apps = []

    # --- X server -------------------------------------------------------------------------------------------
    def start_x(self):
        read_end, write_end = os.pipe()
        # A screen of 1280 x 800 logical pixels at any QT_SCALE_FACTOR, as a high-density laptop has.
        scale = float(os.environ.get('QT_SCALE_FACTOR') or 1)
        screen = f'{round(1280 * scale)}x{round(800 * scale)}x24'
        self.xvfb = subprocess.Popen(
            ['Xvfb', '-displayfd', str(write_end), '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.root, 'xvfb.log'), 'w'))
        os.close(write_end)
        number = b''
        deadline = time.time() + 20
        while not number.endswith(b'\n') and time.time() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise JourneyFailure('Xvfb did not start')
        self.env['DISPLAY'] = ':' + number.decode().strip()
        print('Xvfb on display', self.env['DISPLAY'], flush=True)
        # QUILLO_JOURNEY_WM names a window manager to run on the display (e.g. openbox), so that the journeys
        # also meet placement, focus and decorations as on a desktop; without it the windows are bare.
        manager = os.environ.get('QUILLO_JOURNEY_WM')
        if manager:
            self.wm = subprocess.Popen([manager], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(self.root, 'wm.log'), 'w'))
            self.wait_for('the window manager', lambda: self.run('xprop', '-root', '_NET_SUPPORTING_WM_CHECK',
                                                                 check=False).stdout.count('window id'))
            print('window manager', manager, flush=True)

    def stop(self):
        for app in self.apps:
            if app.poll() is None:
                app.kill()
                app.wait()
        if self.wm and self.wm.poll() is None:
            self.wm.kill()
            self.wm.wait()
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()

    def run(self, *args, check=True, input=None):
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True, input=input, timeout=30)
        if check and done.returncode != 0:
            raise JourneyFailure(f'{args[0]} {args[1] if len(args) > 1 else ""} failed: {done.stderr.strip()}')
        return done

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + '.png')
        self.run('import', '-window', 'root', path, check=False)
        return path

    # --- the program ----------------------------------------------------------------------------------------
    def start_quillo(self):
        log = open(os.path.join(self.root, f'quillo-{len(self.apps)}.log'), 'w')
        app = subprocess.Popen([QUILLO], env=self.env, stdout=log, stderr=subprocess.STDOUT, cwd=self.root)
        self.apps.append(app)
        return app

    def windows(self):
        done = self.run('xdotool', 'search', '--onlyvisible', '--name', WINDOW_TITLE, check=False)
        return [int(w) for w in done.stdout.split()]

    def wait_for(self, what, predicate, timeout=15.0):
        deadline = time.time() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.time() > deadline:
                raise JourneyFailure('timed out waiting for ' + what)
            time.sleep(0.1)

    def main_window(self):
        return self.wait_for('the Quillo window', lambda: (self.windows() or [None])[0])

    def focus(self, window):
        # Put the pointer inside, then ask the window manager to activate the window as a click on it would;
        # without one, give the window the input focus directly.
        self.run('xdotool', 'mousemove', '--window', str(window), '300', '300')
        if self.wm:
            self.run('xdotool', 'windowactivate', '--sync', str(window), check=False)
        else:
            self.run('xdotool', 'windowfocus', '--sync', str(window), check=False)

    def key(self, *keys):
        self.run('xdotool', 'key', '--clearmodifiers', '--delay', '40', *keys)

    def type(self, text):
        self.run('xdotool', 'type', '--clearmodifiers', '--delay', '15', text)

    # --- what can be seen from outside ---------------------------------------------------------------------
    def accounts(self):
        done = self.run(CLI, 'list', '--json', check=False)
        if done.returncode != 0:
            return None
        return [(a.get('issuer', ''), a['name']) for a in json.loads(done.stdout)]

    def clipboard(self):
        done = self.run('xclip', '-o', '-selection', 'clipboard', check=False)
        return done.stdout.strip() if done.returncode == 0 else ''

    def clear_clipboard(self):
        # Own the clipboard with a placeholder (xclip serves it in the background until someone takes it).
        placeholder = subprocess.Popen(['xclip', '-selection', 'clipboard', '-i'], env=self.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       text=True)
        placeholder.communicate('none', timeout=10)
        self.wait_for('the placeholder on the clipboard', lambda: self.clipboard() == 'none')

    def dimmed(self, window):
        """Whether a popup's veil covers the window: the light page (white or pale grey) turns mid-grey."""
        geometry = self.run('xdotool', 'getwindowgeometry', '--shell', str(window)).stdout
        values = dict(line.split('=') for line in geometry.split())
        x, y = int(values['X']) + 100, int(values['Y']) + 600
        pixel = self.run('import', '-window', 'root', '-crop', f'1x1+{x}+{y}', '-depth', '8', 'txt:-').stdout
        # "0,0: (243,244,248)  #F3F4F8  srgb(243,244,248)"
        values = [line for line in pixel.splitlines() if line.startswith('0,0:')]
        if not values:
            return False
        red, green, blue = (int(v) for v in values[0].split('(')[1].split(')')[0].split(',')[:3])
        return (red + green + blue) / 3 < 200

    def file_dialog(self):
        done = self.run('xdotool', 'search', '--onlyvisible', '--name', '^选择文件$', check=False)
        ids = done.stdout.split()
        return int(ids[0]) if ids else None


def copied_code_matches(session, secret, action):
    """Runs `action` (which copies a code) and checks the clipboard against the TOTP of that moment."""
    session.clear_clipboard()
    before = time.time()
    action()
    copied = session.wait_for('a code on the clipboard', lambda: (lambda c: c if c.isdigit() else None)(session.clipboard()))
    after = time.time()
    expected = {totp(secret, before), totp(secret, after)}
    if copied not in expected:
        raise JourneyFailure('the copied code is not the TOTP of that moment')
    return copied


def send_wm_delete(display, window):
    """Asks the window to close as a window manager does: a WM_PROTOCOLS / WM_DELETE_WINDOW client message."""
    lib = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11') or 'libX11.so.6')
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                    ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]

    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = lib.XOpenDisplay(display.encode())
    if not dpy:
        raise JourneyFailure('cannot open the display')
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = lib.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
    event.xclient.format = 32
    event.xclient.data[0] = lib.XInternAtom(dpy, b'WM_DELETE_WINDOW', 0)
    event.xclient.data[1] = 0  # CurrentTime
    lib.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    lib.XFlush(dpy)
    lib.XCloseDisplay(dpy)


def stacking_order(session):
    """Top-level windows, bottom first (xwininfo lists the top-most first)."""
    tree = session.run('xwininfo', '-root', '-children').stdout
    return [int(line.split()[0], 16) for line in tree.splitlines() if line.strip().startswith('0x')][::-1]


def choose_in_chooser(session, window, tabs):
    """Opens the add chooser with Ctrl+N and takes the option `tabs` steps below the first."""
    session.key('ctrl+n')
    session.wait_for('the add chooser', lambda: session.dimmed(window))
    for _ in range(tabs):
        session.key('Tab')
    session.key('Return')


def pick_in_file_dialog(session, path):
    dialog = session.wait_for('the file dialog', session.file_dialog)
    session.focus(dialog)
    # Qt's own dialog: the file name field has the focus; a full path and Enter open the file.
    session.key('ctrl+a')
    session.type(path)
    session.key('Return')
    session.wait_for('the file dialog to close', lambda: session.file_dialog() is None)


def journeys(session):
    session.start_x()
    data = os.path.join(session.root, 'fixtures')
    os.makedirs(data)

    # Fixtures made by our own tools: an otpauth text file and a standard QR picture from our renderer.
    text_file = os.path.join(data, 'codes.txt')
    with open(text_file, 'w') as out:
        out.write(f"otpauth://totp/Beta:bob@example.com?secret={SECRETS['bob']}&issuer=Beta\n")
    qr_dir = os.path.join(data, 'qr')
    other_store = os.path.join(data, 'other.json')
    session.run(CLI, '--store', other_store, 'add', '-',
                input=f"otpauth://totp/Gamma:carol@example.com?secret={SECRETS['carol']}&issuer=Gamma\n")
    session.run(CLI, '--store', other_store, 'export', 'standard-qr', '--qr-png', qr_dir)
    qr_png = os.path.join(qr_dir, '1.png')
    if not os.path.exists(qr_png):
        raise JourneyFailure('the QR picture was not written')

    app = session.start_quillo()
    window = session.main_window()
    session.focus(window)
    session.wait_for('the empty vault to be read', lambda: session.accounts() == [])
    print('started; window', hex(window), flush=True)

    # 1. Add by manual entry (the third way in the chooser).
    choose_in_chooser(session, window, 2)
    session.wait_for('the manual entry form', lambda: not session.dimmed(window))
    session.type('Acme')
    session.key('Tab')
    session.type('alice@example.com')
    session.key('Tab')
    session.type(SECRETS['alice'])
    session.key('Return')
    session.wait_for('the account in the store', lambda: session.accounts() == [('Acme', 'alice@example.com')])
    print('PASS add by manual entry', flush=True)

    # 2. Copy: from the search field, Down moves to the first tile and Enter copies its code.
    def copy_first():
        session.key('ctrl+f')
        session.key('Down')
        session.key('Return')

    session.wait_for('the home screen again', lambda: not session.dimmed(window))
    time.sleep(0.3)  # let the list take the new account (the copy below is checked, not this pause)
    copied_code_matches(session, SECRETS['alice'], copy_first)
    print('PASS copy: the clipboard holds the code of that second', flush=True)

    # 3. Import an otpauth text file through the file dialog (the second way).
    choose_in_chooser(session, window, 1)
    pick_in_file_dialog(session, text_file)
    session.wait_for('the imported account in the store', lambda: ('Beta', 'bob@example.com') in (session.accounts() or []))
    session.focus(window)
    session.wait_for('the import result', lambda: session.dimmed(window))
    session.key('Return')  # 确定
    session.wait_for('the result to close', lambda: not session.dimmed(window))
    print('PASS import of an otpauth text file', flush=True)

    # 4. Import a QR picture through the file dialog (the first way).
    choose_in_chooser(session, window, 0)
    pick_in_file_dialog(session, qr_png)
    session.wait_for('the account of the QR picture in the store',
                     lambda: ('Gamma', 'carol@example.com') in (session.accounts() or []))
    session.focus(window)
    print('PASS import of a QR picture', flush=True)

    # 5. Search narrows the list: with "bob" typed, the first tile is Bob's; Escape clears the search.
    session.wait_for('the home screen', lambda: not session.dimmed(window))
    def copy_after_search():
        session.key('ctrl+f')
        session.type('bob')
        session.key('Down')
        session.key('Return')
    copied_code_matches(session, SECRETS['bob'], copy_after_search)
    def copy_after_clearing():
        session.key('ctrl+f')
        session.key('Escape')
        session.key('Down')
        session.key('Return')
    copied_code_matches(session, SECRETS['alice'], copy_after_clearing)
    print('PASS search narrows the list and Escape clears it', flush=True)

    # 6. Delete with confirmation: the menu key opens the tile's actions; Enter takes the focused action.
    session.key('ctrl+f')
    session.type('carol')
    session.key('Down')
    session.key('Menu')
    session.wait_for('the actions sheet', lambda: session.dimmed(window))
    session.key('Return')  # 删除账户
    time.sleep(0.3)
    if ('Gamma', 'carol@example.com') not in (session.accounts() or []):
        raise JourneyFailure('the account left before it was confirmed')
    session.wait_for('the confirmation', lambda: session.dimmed(window))
    session.key('Return')  # 删除
    session.wait_for('the account to leave the store',
                     lambda: ('Gamma', 'carol@example.com') not in (session.accounts() or [('Gamma', 'carol@example.com')]))
    session.wait_for('the confirmation to close', lambda: not session.dimmed(window))
    print('PASS delete with confirmation', flush=True)

    # 7. A second start raises the first window instead of opening another.
    cover = subprocess.Popen(['xmessage', '-geometry', '1280x800+0+0', 'cover'], env=session.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def cover_ids():
            found = session.run('xdotool', 'search', '--onlyvisible', '--name', '^xmessage$', check=False).stdout
            return [int(w) for w in found.split()]

        def above_cover():
            order = stacking_order(session)
            covers = [order.index(c) for c in cover_ids() if c in order]
            return bool(covers) and order.index(window) > max(covers)

        session.wait_for('the cover over the window', lambda: cover_ids() and not above_cover())
        second = session.start_quillo()
        try:
            status = second.wait(20)
        except subprocess.TimeoutExpired:
            raise JourneyFailure('the second start did not end')
        if status != 0:
            raise JourneyFailure(f'the second start ended with status {status}')
        session.wait_for('the first window above the cover', above_cover)
        if len(session.windows()) != 1:
            raise JourneyFailure('a second Quillo window opened')
    finally:
        cover.terminate()
        cover.wait(10)
    print('PASS a second start raises the first window', flush=True)

    # 8. Closing the window as a window manager does quits, and the data stays.
    send_wm_delete(session.env['DISPLAY'], window)
    try:
        status = app.wait(20)
    except subprocess.TimeoutExpired:
        raise JourneyFailure('the program did not quit when its window was closed')
    if status != 0:
        raise JourneyFailure(f'the program ended with status {status}')
    kept = sorted(session.accounts() or [])
    if kept != [('Acme', 'alice@example.com'), ('Beta', 'bob@example.com')]:
        raise JourneyFailure('the store does not hold the expected accounts after closing')
    print('PASS closing the window quits and keeps the data', flush=True)


def report_failure(session, failure, shot_name, root, hidden=()):
    """Prints the failure, keeps a screenshot and shows the end of every log below `root`, with each of the
    `hidden` values (secrets the journey knows) blanked out."""
    shot = session.screenshot(shot_name)
    print('FAIL', failure)
    print('screenshot:', shot)
    for folder, _, names in sorted(os.walk(root)):
        for name in sorted(n for n in names if n.endswith('.log')):
            path = os.path.join(folder, name)
            text = open(path, errors='replace').read()
            for value in hidden:
                if value:
                    text = text.replace(value, '<hidden>')
            print(f'--- {os.path.relpath(path, root)}')
            print(text[-3000:])


def main():
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        print('skipped: missing', ' '.join(missing))
        return 77
    root = tempfile.mkdtemp(prefix='quillo-journeys-')
    session = Session(root)
    try:
        journeys(session)
        print('all journeys passed')
        return 0
    except Exception as failure:  # noqa: BLE001 - every failure gets its screenshot
        report_failure(session, failure, 'journey-failure', root)
        return 1
    finally:
        session.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
