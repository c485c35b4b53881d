#!/usr/bin/env python3
"""The vault password in the real `quillo` under its own Xvfb, used with the keyboard (xdotool) and checked
from outside, once at QT_SCALE_FACTOR 1 and once at 2:

  settings -> "保险库加密" -> a password twice -> the store file is sealed (no byte of the secret in it) -> quit;
  start again -> the unlock page -> a wrong password leaves it locked -> the right one opens the home screen,
  whose first tile copies the code an independent TOTP gives -> Ctrl+L locks: the copied code leaves the
  clipboard and the list's keys copy nothing any more.

usage: vault_journey.py QUILLO QUILLO_CLI ARTIFACT_DIR

Exit status 0 when the journey passed at both scales, 1 on a failure (a screenshot is kept and its path
printed), 77 when the X tools are missing (ctest shows the test as skipped).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The shared driver of the real-window journeys reads QUILLO, QUILLO_CLI and ARTIFACT_DIR from the same
# three leading arguments.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_window_journeys as rw  # noqa: E402

# Test values only; never printed.
PASSWORD = 'vault-journey-42'
WRONG = 'not-the-password'
SECRET = 'KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU'
ISSUER, NAME = 'Acme', 'vault@example.com'
# From the settings page's focus start: back, the scrolling area, the account row, the password row, import,
# export, the cloud-sync switch, the sync card's button "登录 / 注册", then the vault switch.
TABS_TO_VAULT_SWITCH = 9


def frame(session):
    """The screen shrunk to 256x160 grey cells: a page change moves thousands of them, a blinking text
    cursor, a ticking countdown or a spinner only a handful."""
    shot = subprocess.run(['import', '-window', 'root', '-resize', '256x160!', '-depth', '8', 'gray:-'],
                          env=session.env, capture_output=True, timeout=30)
    return shot.stdout


def changed_cells(before, after):
    if len(before) != len(after):
        return len(after)
    return sum(1 for x, y in zip(before, after) if abs(x - y) > 12)


PAGE_CHANGE_CELLS = 500
STILL_CELLS = 24


def settled(session, what, timeout=15.0):
    """Waits until the screen holds still for a moment (a page that slid in has arrived)."""
    last, still = frame(session), 0
    deadline = time.time() + timeout
    while still < 2:
        if time.time() > deadline:
            raise rw.JourneyFailure('the screen did not settle after ' + what)
        time.sleep(0.15)
        current = frame(session)
        still = still + 1 if changed_cells(last, current) <= STILL_CELLS else 0
        last = current


def settled_after(session, what, keys_action, timeout=15.0):
    """Runs `keys_action` and waits until the screen has changed to another page and then holds still."""
    before = frame(session)
    keys_action()
    session.wait_for(what, lambda: changed_cells(before, frame(session)) >= PAGE_CHANGE_CELLS, timeout)
    settled(session, what, timeout)


def close_window(session, app, window, which):
    rw.send_wm_delete(session.env['DISPLAY'], window)
    try:
        status = app.wait(20)
    except subprocess.TimeoutExpired:
        raise rw.JourneyFailure(f'the {which} did not quit when its window was closed')
    if status != 0:
        raise rw.JourneyFailure(f'the {which} ended with status {status}')


def red_text_shown(session):
    """Whether the screen shows red text (the error colour; nothing else on these pages is red)."""
    shot = subprocess.run(['import', '-window', 'root', '-depth', '8', 'rgb:-'], env=session.env,
                          capture_output=True, timeout=30).stdout
    red = 0
    for i in range(0, len(shot) - 2, 3):
        if shot[i] > 180 and shot[i + 1] < 100 and shot[i + 2] < 100:
            red += 1
            if red >= 20:
                return True
    return False


def store_file(session):
    return os.path.join(session.env['XDG_DATA_HOME'], 'quillo', 'tessaro', 'tessaro_storage.json')


def store_bytes(session):
    try:
        with open(store_file(session), 'rb') as f:
            return f.read()
    except OSError:
        return b''


def sealed(session):
    return store_bytes(session).lstrip().startswith(b'{"quillo_sealed_store"')


def start(session):
    app = session.start_quillo()
    window = session.main_window()
    session.focus(window)
    return app, window


def journey(session, scale):
    session.run(rw.CLI, 'add', '-', input=f'otpauth://totp/{ISSUER}:{NAME}?secret={SECRET}&issuer={ISSUER}\n')

    # 1. Protection on in the settings.
    app, window = start(session)
    settled(session, 'the home screen')
    # From the search field one step back is the sidebar's "设置".
    settled_after(session, 'the settings page', lambda: (session.key('ctrl+f'), session.key('shift+Tab'),
                                                          session.key('space')))
    settled_after(session, 'the password popup',
                       lambda: session.key(*(['Tab'] * TABS_TO_VAULT_SWITCH), 'space'))
    session.type(PASSWORD)
    session.key('Return')  # on to the second field
    session.type(PASSWORD)
    session.key('Return')
    session.wait_for('the sealed store file', lambda: sealed(session), 30)
    if SECRET.encode() in store_bytes(session) or NAME.encode() in store_bytes(session):
        raise rw.JourneyFailure('the sealed file holds the secret or the name in clear')
    print(f'[scale {scale}] PASS protection turned on: the store file is sealed', flush=True)
    close_window(session, app, window, 'first run')

    # 2. Started again: the unlock page, a wrong password, the right one.
    def copy_first():
        session.key('ctrl+f')
        session.key('Down')
        session.key('Return')

    def copies_nothing(what):
        session.clear_clipboard()
        copy_first()
        time.sleep(0.5)
        if session.clipboard() != 'none':
            raise rw.JourneyFailure(what)

    app, window = start(session)
    settled(session, 'the unlock page')
    session.type(WRONG)
    session.key('Return')
    # "密码不正确" appears in red under the field, and the store stays sealed. That the window stayed locked
    # shows below: the right password still changes the page.
    session.wait_for('"密码不正确" under the field', lambda: red_text_shown(session), 30)
    if not sealed(session):
        raise rw.JourneyFailure('the store file is no longer sealed')
    print(f'[scale {scale}] PASS a wrong password is refused', flush=True)
    session.key('ctrl+a')
    settled_after(session, 'the home screen', lambda: (session.type(PASSWORD), session.key('Return')), 30)

    code = rw.copied_code_matches(session, SECRET, copy_first)
    print(f'[scale {scale}] PASS the right password opens it; the code equals an independent TOTP', flush=True)

    # 3. Ctrl+L locks: the unlock page, the code gone from the clipboard, the list's keys copy nothing.
    settled_after(session, 'the unlock page after Ctrl+L', lambda: session.key('ctrl+l'))
    session.wait_for('the copied code to leave the clipboard', lambda: session.clipboard() != code)
    copies_nothing('a locked window still copied a code')
    session.screenshot(f'vault-locked-scale-{scale}')
    print(f'[scale {scale}] PASS Ctrl+L locks and clears the copied code', flush=True)
    close_window(session, app, window, 'second run')


def main():
    missing = [tool for tool in rw.TOOLS if not shutil.which(tool)]
    if missing:
        print('skipped: missing', ' '.join(missing))
        return 77
    for scale in (1, 2):
        # Read by the session (the program's environment) and by its X server (a screen of 1280 x 800
        # logical pixels).
        os.environ['QT_SCALE_FACTOR'] = str(scale)
        root = tempfile.mkdtemp(prefix='quillo-vault-journey-')
        session = rw.Session(root)
        try:
            session.start_x()
            journey(session, scale)
        except Exception as failure:  # noqa: BLE001 - every failure gets its screenshot
            rw.report_failure(session, failure, f'vault-journey-failure-scale-{scale}', root,
                              hidden=(PASSWORD, SECRET))
            return 1
        finally:
            session.stop()
            shutil.rmtree(root, ignore_errors=True)
    print('the vault journey passed at both scales')
    return 0


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
