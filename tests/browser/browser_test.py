#!/usr/bin/env python3
"""Browsers use KAVREN as a user's video call would, on a private desktop session.

A private session bus, PipeWire with WirePlumber and its PulseAudio server, the camera extension,
kavren_audiod serving the loopback plug-in, kavren_publish feeding colour bars, a 1 kHz tone
played into "KAVREN 麦克风", and the camera portal (xdg-desktop-portal with its GTK back end under
Xvfb). Each browser found (Debian's chromium, then firefox-esr) opens a local page that asks for
"KAVREN Camera" and "KAVREN 麦克风"; the test checks the labels, 1280x720 frames showing the bars,
the camera at 30 frames/s, and the tone at its level. Then audio streams come and go beside it
(a recorder of the microphone, a player into the default sink) for a number of rounds: after each
one the camera must still deliver and the tone still arrive, and no audio node may run under a
video node's clock or the other way round.

Every process is started in a process group of its own and stopped when the test ends, also when
it fails.
"""
import argparse
import array
import http.server
import json
import math
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

CAMERA_NODE = 'kavren-5f3c2e61-8a9b-4c7d-9e10-4b415652454f'
MIC_INPUT = 'KAVRENAudioDevice_UID.input'
MIC_OUTPUT = 'KAVRENAudioDevice_UID.output'
TONE_AMPLITUDE = 0.5
TONE_RMS = TONE_AMPLITUDE / math.sqrt(2)
BAR_TOLERANCE = 24       # per colour channel, for the browsers' conversions to YUV and back
RMS_TOLERANCE = 0.05
WAIT = 90                # seconds any one awaited event may take on a loaded machine


class Failure(Exception):
    pass


def wait_until(what, check, timeout=WAIT, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f'timed out waiting for {what}')
        time.sleep(interval)


class Processes:
    """Children in process groups of their own, each stopped at the end (SIGTERM, then SIGKILL)."""

    def __init__(self, env, logs):
        self.env, self.logs, self.children = env, logs, []

    def start(self, name, args, **kwargs):
        log = open(os.path.join(self.logs, name + '.log'), 'wb')
        kwargs.setdefault('stdout', log)
        child = subprocess.Popen(args, env=self.env, stderr=log, start_new_session=True, **kwargs)
        self.children.append((name, child))
        return child

    def log(self, name):
        with open(os.path.join(self.logs, name + '.log'), 'rb') as f:
            return f.read().decode(errors='replace')

    def stop(self, child, grace=5):
        if child.poll() is None:
            try:
                os.killpg(child.pid, signal.SIGTERM)
                child.wait(grace)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        try:
            os.killpg(child.pid, signal.SIGKILL)  # what is left of its group
        except ProcessLookupError:
            pass
        child.wait()

    def stop_all(self):
        for _, child in reversed(self.children):
            self.stop(child)
        self.children.clear()


class Reports(http.server.ThreadingHTTPServer):
    """Serves the page and collects what it reports (also into a log)."""

    def __init__(self, page, log):
        self.page, self.reports, self.log = page, queue.Queue(), open(log, 'w')
        super().__init__(('127.0.0.1', 0), ReportHandler)

    @property
    def url(self):
        return f'http://127.0.0.1:{self.server_address[1]}/page.html'


class ReportHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.server.page
        self.send_response(200 if self.path == '/page.html' else 404)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get('Content-Length', 0))
        report = json.loads(self.rfile.read(length))
        print(json.dumps(report), file=self.server.log, flush=True)
        self.server.reports.put(report)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def tone_second():
    """One second of the 1 kHz tone, stereo 16-bit at 48 kHz (a whole number of periods)."""
    samples = array.array('h')
    for i in range(48000):
        s = round(32768 * TONE_AMPLITUDE * math.sin(2 * math.pi * 1000 * i / 48000))
        samples.extend((s, s))
    return samples.tobytes()


def write_blip(path):
    """A short, quiet 440 Hz sound for the player that comes and goes (16-bit, 44.1 kHz)."""
    frames = array.array('h', (int(3000 * math.sin(2 * math.pi * 440 * i / 44100)) for i in range(13230)))
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(frames.tobytes())


class Session:
    """The desktop session every browser of the test runs in."""

    def __init__(self, args, root):
        self.args, self.root = args, root
        self.logs = os.path.join(root, 'logs')
        runtime = os.path.join(root, 'run')
        for folder in (self.logs, runtime):
            os.makedirs(folder)
        os.chmod(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ('PIPEWIRE_REMOTE', 'PIPEWIRE_RUNTIME_DIR',
                                                                  'PULSE_SERVER', 'DISPLAY', 'WAYLAND_DISPLAY')}
        env.update(XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(root, 'config'),
                   XDG_STATE_HOME=os.path.join(root, 'state'), XDG_DATA_HOME=os.path.join(root, 'data'),
                   XDG_CACHE_HOME=os.path.join(root, 'cache'), HOME=os.path.join(root, 'home'),
                   DBUS_SESSION_BUS_ADDRESS='unix:path=' + os.path.join(runtime, 'bus'))
        os.makedirs(env['HOME'])
        self.env = env
        self.processes = Processes(env, self.logs)

    def run(self, args, timeout=30, **kwargs):
        return subprocess.run(args, env=self.env, timeout=timeout, capture_output=True, **kwargs)

    def nodes(self):
        return self.run(['pw-cli', 'ls', 'Node']).stdout.decode(errors='replace')

    def start(self):
        p = self.processes
        p.start('dbus', ['dbus-daemon', '--session', '--nofork', '--nopidfile',
                         '--address=' + self.env['DBUS_SESSION_BUS_ADDRESS']])
        wait_until('the session bus', lambda: os.path.exists(self.env['DBUS_SESSION_BUS_ADDRESS'][10:]))
        p.start('pipewire', ['pipewire'])
        wait_until('PipeWire', lambda: self.run(['pw-cli', 'info', '0']).returncode == 0)
        p.start('wireplumber', ['wireplumber'])
        p.start('pipewire-pulse', ['pipewire-pulse'])
        wait_until('WirePlumber', lambda: 'metadata.name = "default"' in self.run(['pw-cli', 'ls', 'Metadata']).stdout.decode())
        wait_until('the PulseAudio server', lambda: self.run(['pactl', 'info']).returncode == 0)
        # Speakers, as a desktop has them: the browsers' own sound goes there, not into the
        # microphone, whose player comes and goes in the rounds below.
        self._check(self.run(['pactl', 'load-module', 'module-null-sink', 'sink_name=speakers']), 'the speakers')
        self._check(self.run(['pactl', 'set-default-sink', 'speakers']), 'the default sink')

        p.start('extension', [self.args.extension])
        p.start('audiod', [self.args.audiod, self.args.bundle])
        wait_until('the camera and the microphone', lambda: CAMERA_NODE in self.nodes() and MIC_INPUT in self.nodes())
        self.publish = p.start('publish', [self.args.publish, '--cam', self.args.cam, '--size', '1280x720'])
        wait_until('the feed to connect', lambda: 'state 2' in p.log('publish'))
        # A player that takes raw sound from a pipe and plays on when the pipe is late (a glitch),
        # where a file player would take a short read for the end of the file.
        self.tone = p.start('tone', ['pacat', '--playback', '--raw', '--format=s16le', '--rate=48000', '--channels=2',
                                     '-d', MIC_OUTPUT], stdin=subprocess.PIPE)
        threading.Thread(target=self._play_tone, daemon=True).start()

        # The camera portal: its GTK back end needs a display; the permission to use the camera is
        # stored first (no one answers a dialog); the portal itself starts on the first request,
        # after the camera is published, which it must see when it starts.
        display = os.path.join(self.root, 'display')
        with open(display, 'w') as out:
            p.start('xvfb', ['Xvfb', '-displayfd', str(out.fileno()), '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                    pass_fds=(out.fileno(),))
        wait_until('Xvfb', lambda: open(display).read().strip())
        self.env['DISPLAY'] = ':' + open(display).read().strip()
        self._check(self.run(['dbus-update-activation-environment', 'DISPLAY']), 'the display for the portals')
        self._check(self.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.impl.portal.PermissionStore',
                              '/org/freedesktop/impl/portal/PermissionStore',
                              'org.freedesktop.impl.portal.PermissionStore.SetPermission', 'string:devices',
                              'boolean:true', 'string:camera', 'string:', 'array:string:yes']), 'the camera permission')

    def _play_tone(self):
        second = tone_second()
        try:
            while True:
                self.tone.stdin.write(second)
        except (BrokenPipeError, ValueError, OSError):
            pass

    @staticmethod
    def _check(result, what):
        if result.returncode != 0:
            raise Failure(f'{what}: {result.stderr.decode(errors="replace")}')

    def stop(self):
        self.processes.stop_all()


class Browser:
    def __init__(self, session, name, reports):
        self.session, self.name, self.reports = session, name, reports
        self.profile = os.path.join(session.root, name + '-profile')
        os.makedirs(self.profile)

    def start(self, url):
        if self.name == 'chromium':
            args = ['chromium', '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                    '--disable-background-networking', '--disable-component-update', '--disable-sync',
                    '--user-data-dir=' + self.profile, '--enable-features=WebRtcPipeWireCamera',
                    '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required', url]
        else:
            with open(os.path.join(self.profile, 'user.js'), 'w') as prefs:
                for key, value in (('media.navigator.permission.disabled', 'true'),
                                   ('media.webrtc.camera.allow-pipewire', 'true'),
                                   ('media.autoplay.default', '0'), ('media.autoplay.blocking_policy', '0'),
                                   ('browser.shell.checkDefaultBrowser', 'false'), ('app.update.enabled', 'false'),
                                   ('datareporting.policy.dataSubmissionEnabled', 'false'),
                                   ('network.captive-portal-service.enabled', 'false'),
                                   ('network.connectivity-service.enabled', 'false')):
                    prefs.write(f'user_pref("{key}", {value});\n')
            args = ['firefox-esr', '--headless', '--no-remote', '--profile', self.profile, url]
        self.child = self.session.processes.start(self.name, args)

    def next_report(self, kinds, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f'{self.name}: no {"/".join(kinds)} report in {timeout} s')
            try:
                report = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if report['kind'] == 'error':
                raise Failure(f'{self.name}: the page failed: {report["error"]}')
            if report['kind'] in kinds:
                return report

    def tick_where(self, what, check, timeout=WAIT):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.next_report(('tick',), deadline - time.monotonic())
            except Failure:
                break
            if check(last):
                return last
        raise Failure(f'{self.name}: {what} did not happen in {timeout} s; last report: {last}')


def sound_ok(tick):
    return abs(tick['rms'] - TONE_RMS) <= RMS_TOLERANCE


def picture_ok(tick):
    return tick['width'] == 1280 and tick['height'] == 720 and tick['worst'] <= BAR_TOLERANCE


def check_drivers(session, graph_tool):
    """No audio node runs under a video node's clock, nor a video node under an audio one's."""
    result = session.run([graph_tool, '0.5'])
    Session._check(result, 'the graph profile')
    for line in result.stdout.decode(errors='replace').splitlines():
        follower, follower_class, driver, driver_class = line.split('\t')
        kinds = {'Audio' in follower_class, 'Audio' in driver_class}
        if len(kinds) != 1 and 'Video' in follower_class + driver_class:
            raise Failure(f'{follower} ({follower_class}) runs under {driver} ({driver_class})')


def microphone_level(session, source=MIC_INPUT):
    """The RMS level another recorder of the microphone hears (a quarter of a second)."""
    recorder = subprocess.Popen(['parec', '--latency-msec=20', '--raw', '--format=s16le', '--rate=48000',
                                 '--channels=2', '-d', source], env=session.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        recorded = array.array('h', recorder.stdout.read(48000))
    finally:
        session.processes.stop(recorder)
    return math.sqrt(sum(s * s for s in recorded) / max(1, len(recorded))) / 32768


def print_graph(session, graph_tool):
    """What runs under which driver, what is linked and what records, for a failure's report."""
    print(f'---- another recorder of the microphone hears a level of {microphone_level(session):.3f}, '
          f'of what is played into it {microphone_level(session, MIC_OUTPUT + ".monitor"):.3f}', file=sys.stderr)
    for what, command in (('graph (follower, driver, cycles unfinished)', [graph_tool, '--status', '1']), ('links', ['pw-link', '-l']),
                          ('recorders', ['pactl', 'list', 'source-outputs'])):
        try:
            print(f'---- {what}\n{session.run(command).stdout.decode(errors="replace")}', file=sys.stderr)
        except (OSError, subprocess.TimeoutExpired):
            pass


def round_of_streams(session, browser, index):
    """A recorder of the microphone, then a player into it; both must finish."""
    recorder = subprocess.Popen(['parec', '--latency-msec=20', '--raw', '-d', MIC_INPUT], env=session.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        recorded = recorder.stdout.read(48000)  # a quarter of a second of stereo float
    finally:
        session.processes.stop(recorder)
    if len(recorded) < 48000:
        raise Failure(f'round {index}: the recorder of the microphone got {len(recorded)} bytes')
    try:
        player = session.run(['paplay', '-d', MIC_OUTPUT, session.blip], timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure(f'round {index}: paplay into the microphone never ended: the graph stalled')
    Session._check(player, f'round {index}: paplay')


def try_browser(session, args, name):
    reports = Reports(open(args.page, 'rb').read(), os.path.join(session.logs, name + '-reports.log'))
    threading.Thread(target=reports.serve_forever, daemon=True).start()
    browser = Browser(session, name, reports.reports)
    try:
        browser.start(reports.url)
        devices = browser.next_report(('devices',))['devices']
        for wanted in ('videoinput:KAVREN Camera', 'audioinput:KAVREN 麦克风'):
            if wanted not in devices:
                raise Failure(f'{name} lists {devices}, not {wanted}')
        opened = browser.next_report(('opened',))
        if (opened['video'], opened['audio']) != ('KAVREN Camera', 'KAVREN 麦克风'):
            raise Failure(f'{name} opened {opened}')
        first = browser.tick_where('1280x720 frames of the bars with the tone at its level',
                                   lambda t: picture_ok(t) and sound_ok(t) and t['frames'] > 0)
        if first['rate'] != 30:
            raise Failure(f'{name} runs the camera at {first["rate"]} frames/s')
        started = [line for line in session.processes.log('extension').splitlines() if 'source stream started' in line]
        if not started or any('(30.0 fps)' not in line for line in started):
            raise Failure(f'the camera\'s clock: {started}')
        after = first
        for index in range(1, args.rounds[name] + 1):
            before = browser.tick_where('a report', lambda t: True)
            round_of_streams(session, browser, index)
            check_drivers(session, args.graph)
            after = browser.tick_where(f'pictures and the tone after round {index}',
                                       lambda t: picture_ok(t) and sound_ok(t) and t['frames'] >= before['frames'] + 10)
        print(f'{name}: labels, 1280x720 bars (worst channel error {first["worst"]}), 30 frames/s, tone at '
              f'{first["rms"]:.3f}; {args.rounds[name]} rounds of a recorder and a player, frames kept coming '
              f'({after["frames"]} counted), the tone kept arriving')
    except Failure:
        print_graph(session, args.graph)
        raise
    finally:
        if hasattr(browser, 'child'):
            session.processes.stop(browser.child)
        reports.shutdown()
        reports.server_close()


def main():
    parser = argparse.ArgumentParser()
    for option in ('extension', 'audiod', 'bundle', 'publish', 'cam', 'graph', 'page'):
        parser.add_argument('--' + option, required=True)
    parser.add_argument('--chromium-rounds', type=int, default=25)
    parser.add_argument('--firefox-rounds', type=int, default=5)
    parser.add_argument('--keep', action='store_true', help='keep the session folder (logs) afterwards')
    args = parser.parse_args()
    args.rounds = {'chromium': args.chromium_rounds, 'firefox-esr': args.firefox_rounds}
    browsers = [b for b in ('chromium', 'firefox-esr') if shutil.which(b)]
    if not browsers:
        print('no browser installed (chromium, firefox-esr)', file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # ctest's time-out: stop everything first
    root = tempfile.mkdtemp(prefix='kavren-browser-')
    session = Session(args, root)
    session.blip = os.path.join(root, 'blip.wav')
    write_blip(session.blip)
    failed = False
    try:
        session.start()
        for name in browsers:
            try_browser(session, args, name)
    except (Failure, subprocess.TimeoutExpired) as error:
        failed = True
        print(f'FAILED: {error}', file=sys.stderr)
        for log in sorted(os.listdir(session.logs)):
            with open(os.path.join(session.logs, log), 'rb') as f:
                tail = f.read()[-3000:].decode(errors='replace')
            print(f'---- {log} (end)\n{tail}', file=sys.stderr)
    finally:
        session.stop()
        if args.keep:
            print(f'logs in {session.logs}')
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
