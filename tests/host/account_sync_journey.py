#!/usr/bin/env python3
"""Two "devices" (each its own HOME and store, run one after the other on one Xvfb) use the real `quillo`
against a real `quillo-server` on loopback, as a person would with the keyboard (xdotool):

  device A: settings -> cloud sync switch -> login screen -> create an account -> the code from the server's
            outbox -> signed in with sync on -> an account typed in by hand -> the service holds it -> quit;
  device B: settings -> cloud sync switch -> sign in with the same address -> the account is in B's store and
            its tile on B's home screen copies the right code; after three more accounts are added and then
            every account is deleted elsewhere, B's next start follows but keeps its vault first.

The app is pointed at the server with QUILLO_SERVICE_BASE_URL. Every wait polls something observable from
outside (the store through quillo-cli, the server's outbox and answers, the clipboard, the screen settling)
against a deadline.

usage: account_sync_journey.py QUILLO QUILLO_CLI ARTIFACT_DIR QUILLO_SERVER

Exit status 0 when the journey passed, 1 on a failure (a screenshot is kept and its path printed), 77 when
the X tools are missing (ctest shows the test as skipped).
"""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# The shared driver of the real-window journeys reads QUILLO, QUILLO_CLI and ARTIFACT_DIR from the same
# three leading arguments.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_window_journeys as rw  # noqa: E402

SERVER = sys.argv[4]
# Test values only; the password and the secret are never printed.
EMAIL = 'journey@example.com'
PASSWORD = 'correct-horse-42'
SECRET = 'KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU'
ISSUER, NAME = 'Acme', 'sync@example.com'


class Server:
    """A real quillo-server on a free loopback port with its own SQLite database and outbox."""

    def __init__(self, root):
        self.data = os.path.join(root, 'server-data')
        self.log_path = os.path.join(root, 'server.log')
        port_file = os.path.join(root, 'server.port')
        env = {k: v for k, v in os.environ.items() if not k.startswith('QUILLO_')}
        self.process = subprocess.Popen(
            [SERVER, '--listen', '127.0.0.1:0', '--data-dir', self.data, '--port-file', port_file,
             '--password-hash-cost', 'test', '--log-level', 'info'],
            env=env, stdout=subprocess.DEVNULL, stderr=open(self.log_path, 'w'))
        deadline = time.time() + 60
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if self.process.poll() is not None or time.time() > deadline:
                raise rw.JourneyFailure('quillo-server did not start listening')
            time.sleep(0.1)
        self.base_url = 'http://127.0.0.1:' + open(port_file).read().strip()
        # Straight to loopback, whatever proxy the environment names.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        print('quillo-server on', self.base_url, flush=True)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def request(self, method, path, body=None, token=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base_url + path, data=data, method=method)
        req.add_header('Content-Type', 'application/json')
        if token:
            req.add_header('Authorization', 'Bearer ' + token)
        try:
            with self.opener.open(req, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b'null')
        except urllib.error.HTTPError as refused:
            return refused.code, None

    def code_for(self, email):
        """The code of the newest message to `email` in the outbox, or None."""
        outbox = os.path.join(self.data, 'outbox')
        if not os.path.isdir(outbox):
            return None
        for name in sorted(os.listdir(outbox), reverse=True):
            text = open(os.path.join(outbox, name), encoding='utf-8', errors='replace', newline='').read()
            if f'To: {email}\r\n' in text:
                found = re.search(r'是 (\d{6})', text)
                if found:
                    return found.group(1)
        return None

    def accounts_of(self, email, password):
        """The service's copy of the user's accounts, read with a session of our own."""
        status, session = self.request('POST', '/api/auth/login', {'email': email, 'password': password})
        if status != 200:
            return None
        status, accounts = self.request('GET', '/api/accounts', token=session['access_token'])
        return accounts if status == 200 else None

    def latest_report_of(self, email):
        """When a device last reported itself signed in as `email` (seconds), or None."""
        db = sqlite3.connect(f'file:{os.path.join(self.data, "quillo.sqlite3")}?mode=ro', uri=True, timeout=5)
        try:
            row = db.execute('SELECT max(d.updated_at) FROM devices d JOIN users u ON u.id = d.user_id '
                             'WHERE u.email = ?', (email,)).fetchone()
        finally:
            db.close()
        return row[0] if row else None


def store_of(session):
    """The device's store document (read, never printed: it holds secrets and the session)."""
    path = os.path.join(session.env['XDG_DATA_HOME'], 'quillo', 'tessaro', 'tessaro_storage.json')
    try:
        with open(path, encoding='utf-8') as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


# Everything that must never reach a log line: the password, the secret, the mailed code and the sessions.
NEVER_LOGGED = [PASSWORD, SECRET]


def logs_hold_no_secret(root):
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith('.log'):
                text = open(os.path.join(folder, name), encoding='utf-8', errors='replace').read()
                if any(value and value in text for value in NEVER_LOGGED):
                    raise rw.JourneyFailure(f'{name} holds a password, secret, code or token')


def signed_in_with_sync(session):
    store = store_of(session)
    # Cloud sync is on unless it was turned off.
    return (store.get('auth_user_email_v1') == EMAIL and bool(store.get('auth_access_token_v1'))
            and store.get('cloud_sync_enabled_v1', 'true') == 'true')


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


def settled_after(session, what, keys_action, timeout=15.0):
    """Runs `keys_action` and waits until the screen has changed to another page and then holds still."""
    before = frame(session)
    keys_action()
    session.wait_for(what, lambda: changed_cells(before, frame(session)) >= PAGE_CHANGE_CELLS, timeout)
    settled(session, what, timeout)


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


def open_settings(session):
    # From the search field one step back is the sidebar's "设置".
    settled_after(session, 'the settings page', lambda: (session.key('ctrl+f'), session.key('shift+Tab'),
                                                          session.key('space')))


def open_login_from_settings(session):
    # The page takes the focus; after its back button and the scrolling area comes the account row "未登录".
    settled_after(session, 'the login page', lambda: session.key('Tab', 'Tab', 'Tab', 'Return'))


def back_to_home(session):
    # The settings page has the focus again once the account pages have closed; its back button is next.
    settled_after(session, 'the home screen', lambda: session.key('Tab', 'space'))


def start_at_login_page(session, device):
    """Starts the device's app on its empty vault and opens the login page from the settings page."""
    app = session.start_quillo()
    window = session.main_window()
    session.focus(window)
    session.wait_for(f'the empty vault of device {device}', lambda: session.accounts() == [])
    print(f'device {device} started', flush=True)
    open_settings(session)
    open_login_from_settings(session)
    return app, window


def close_window(session, app, window, device):
    rw.send_wm_delete(session.env['DISPLAY'], window)
    try:
        status = app.wait(20)
    except subprocess.TimeoutExpired:
        raise rw.JourneyFailure(f'device {device} did not quit when its window was closed')
    if status != 0:
        raise rw.JourneyFailure(f'device {device} ended with status {status}')


def device_a(session, server):
    app, window = start_at_login_page(session, 'A')
    # The login page has the focus in its e-mail field; past the password field and the "登录" button comes
    # the link "创建账号".
    settled_after(session, 'the register page', lambda: session.key('Tab', 'Tab', 'Tab', 'space'))
    session.type(EMAIL)
    session.key('Return')
    session.type(PASSWORD)
    session.key('Return')
    session.type(PASSWORD)
    register_page = frame(session)
    session.key('Return')
    code = session.wait_for('the verification e-mail in the outbox', lambda: server.code_for(EMAIL), 30)
    NEVER_LOGGED.append(code)
    print('PASS register: the service mailed a code', flush=True)
    # The verify page replaces the register page and gives its code field the focus.
    session.wait_for('the verify page', lambda: changed_cells(register_page, frame(session)) >= PAGE_CHANGE_CELLS)
    settled(session, 'the verify page')
    session.type(code)
    session.key('Return')
    session.wait_for('device A signed in with cloud sync on', lambda: signed_in_with_sync(session), 30)
    NEVER_LOGGED.append(store_of(session)['auth_access_token_v1'])
    print('PASS verify: signed in with cloud sync on', flush=True)
    session.wait_for('device A to report itself signed in', lambda: server.latest_report_of(EMAIL) is not None)

    settled(session, 'the settings page signed in')
    back_to_home(session)
    rw.choose_in_chooser(session, window, 2)
    session.wait_for('the manual entry form', lambda: not session.dimmed(window))
    session.type(ISSUER)
    session.key('Tab')
    session.type(NAME)
    session.key('Tab')
    session.type(SECRET)
    session.key('Return')
    session.wait_for('the account in the store', lambda: session.accounts() == [(ISSUER, NAME)])

    def on_service():
        accounts = server.accounts_of(EMAIL, PASSWORD) or []
        return [a for a in accounts if a.get('issuer') == ISSUER and a.get('name') == NAME]
    uploaded = session.wait_for('the account on the service', on_service, 30)
    if not (len(uploaded) == 1 and uploaded[0].get('secret') == SECRET):
        raise rw.JourneyFailure('the service does not hold the typed-in account as it was typed')
    print('PASS the typed-in account synced to the service', flush=True)
    close_window(session, app, window, 'A')


def device_b(session, server):
    app, window = start_at_login_page(session, 'B')
    signing_in = int(time.time())
    # The login page has the focus in its e-mail field; Enter moves on and submits from the password.
    session.type(EMAIL)
    session.key('Return')
    session.type(PASSWORD)
    session.key('Return')
    session.wait_for('device B signed in with cloud sync on', lambda: signed_in_with_sync(session), 30)
    NEVER_LOGGED.append(store_of(session)['auth_access_token_v1'])
    session.wait_for('the account pulled into device B', lambda: session.accounts() == [(ISSUER, NAME)], 30)
    print('PASS sign-in on device B pulled the account', flush=True)

    settled(session, 'the settings page signed in')
    back_to_home(session)

    def copy_first():
        session.key('ctrl+f')
        session.key('Down')
        session.key('Return')
    rw.copied_code_matches(session, SECRET, copy_first)
    print('PASS the synced tile on device B copies the code of that second', flush=True)

    # Both "devices" run on one machine, so the service may see one hardware-derived device id; what shows
    # is that device B reported itself as this user once signed in.
    session.wait_for('device B to report itself signed in',
                     lambda: (server.latest_report_of(EMAIL) or 0) >= signing_in)
    print('PASS device B reported itself signed in', flush=True)
    close_window(session, app, window, 'B')

    # Elsewhere, three more accounts are added and then every account is deleted: on its next start device B
    # follows, but keeps its vault as it was first and says where.
    token = store_of(session)['auth_access_token_v1']
    extra = [{'id': f'journey-extra-{i}', 'issuer': f'Extra {i}', 'name': 'more@example.com', 'secret': SECRET,
              'algorithm': 'SHA1', 'digits': 6, 'period': 30} for i in range(3)]
    for account in extra:
        if server.request('POST', '/api/accounts', account, token)[0] != 200:
            raise rw.JourneyFailure('the service did not take an account added elsewhere')
    app = session.start_quillo()
    window = session.main_window()
    session.focus(window)
    session.wait_for('the accounts added elsewhere on device B', lambda: len(session.accounts() or []) == 4, 30)
    close_window(session, app, window, 'B')
    status, listed = server.request('GET', '/api/accounts', None, token)
    for account in listed or []:
        server.request('DELETE', '/api/accounts/' + account['id'], None, token)
    kept = os.path.join(session.env['XDG_DATA_HOME'], 'quillo', 'tessaro', 'tessaro_storage.json.before-sync')
    app = session.start_quillo()
    window = session.main_window()
    session.focus(window)
    session.wait_for('the deletions made elsewhere on device B', lambda: session.accounts() == [], 30)
    if not os.path.isfile(kept) or os.stat(kept).st_mode & 0o077:
        raise rw.JourneyFailure('no owner-only copy of the vault was kept before the sync took four accounts')
    with open(kept, encoding='utf-8') as f:
        if len(json.load(f).get('accounts', [])) != 4:
            raise rw.JourneyFailure('the kept copy does not hold the four accounts the sync took')
    settled(session, 'the home screen with its notice')
    print('the notice:', session.screenshot('sync-losses-notice'), flush=True)
    print('PASS a sync that took four accounts kept the vault first', flush=True)
    close_window(session, app, window, 'B')


def main():
    missing = [tool for tool in rw.TOOLS if not shutil.which(tool)]
    if missing:
        print('skipped: missing', ' '.join(missing))
        return 77
    root = tempfile.mkdtemp(prefix='quillo-sync-journey-')
    os.chmod(root, 0o700)
    server = None
    device_a_session = rw.Session(os.path.join(root, 'device-a'))
    device_b_session = rw.Session(os.path.join(root, 'device-b'))
    current = device_a_session
    try:
        server = Server(root)
        device_a_session.start_x()
        for session in (device_a_session, device_b_session):
            session.env['QUILLO_SERVICE_BASE_URL'] = server.base_url
        device_b_session.env['DISPLAY'] = device_a_session.env['DISPLAY']
        device_a(device_a_session, server)
        current = device_b_session
        device_b(device_b_session, server)
        server.stop()
        logs_hold_no_secret(root)
        print('PASS no log line of either app or the service holds a password, secret, code or token')
        print('the account sync journey passed')
        return 0
    except Exception as failure:  # noqa: BLE001 - every failure gets its screenshot
        rw.report_failure(current, failure, 'sync-journey-failure', root, NEVER_LOGGED)
        return 1
    finally:
        device_b_session.stop()
        device_a_session.stop()
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
