"""RTKLIB's str2str as the caster, zq-sim as the rover, the hub in between: run inside a network
namespace of its own (str2str's caster listens on every interface), by test_ntrip_str2str.py.

    unshare -n /usr/bin/python3 str2str_e2e.py OUT.json

str2str serves the recording's frames, paced in epochs, to whoever connects to its ntripc://
mountpoint; a relay of ours between it and the hub records every byte str2str sends on each
connection (and what the hub sends back: GGA). The hub pulls the corrections into zq-sim, which
writes every CRC-valid frame its port takes in to a file; the rover goes DGPS, float, fixed.
Midway str2str is killed and started again. The result (counts, the receiver's solutions as
the hub saw them, whether every frame str2str sent reached the rover in order) goes to OUT.json.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]

from zq_paths import ROOT  # noqa: E402

sys.path.insert(0, ROOT)
from rtcm3_helpers import capture_frames, split_frames  # noqa: E402
from zq_sim import Sim, wait_until as wait_for  # noqa: E402

CASTER_PORT = 2101
RELAY_PORT = 2102
SRCTBL = ("Test;RTCM 3.2;1077(1),1087(1),1097(1);2;GPS+GLO+GAL;ZQ;DEU;47.50;8.50;1;0;"
          "str2str;none;B;N;0;")


class Relay:
    """127.0.0.1:RELAY_PORT -> str2str, recording both directions per connection."""

    def __init__(self):
        self.down = []   # per connection: bytes str2str sent
        self.up = []     # per connection: bytes the hub sent
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", RELAY_PORT))
        self.sock.listen(4)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.sock.accept()
            try:
                upstream = socket.create_connection(("127.0.0.1", CASTER_PORT), timeout=5)
            except OSError:
                client.close()
                continue
            down, up = bytearray(), bytearray()
            with self.lock:
                self.down.append(down)
                self.up.append(up)
            threading.Thread(target=self._pipe, args=(upstream, client, down), daemon=True).start()
            threading.Thread(target=self._pipe, args=(client, upstream, up), daemon=True).start()

    def _pipe(self, src, dst, record):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            with self.lock:
                record.extend(data)
            try:
                dst.sendall(data)
            except OSError:
                return


class Caster:
    """str2str's caster, fed the recording's frames EPOCH at a time every PERIOD seconds."""

    def __init__(self, frames, epoch=8, period=0.1):
        self.proc = subprocess.Popen(
            ["str2str", "-out", "ntripc://user:pass@:%d/TEST:%s" % (CASTER_PORT, SRCTBL)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stop = threading.Event()
        self.frames, self.epoch, self.period = frames, epoch, period
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()
        wait_for(self._listening, 10, "str2str to listen")

    @staticmethod
    def _listening():
        try:
            socket.create_connection(("127.0.0.1", CASTER_PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def _feed(self):
        while not self.stop.is_set():
            for i in range(0, len(self.frames), self.epoch):
                try:
                    self.proc.stdin.write(b"".join(self.frames[i:i + self.epoch]))
                    self.proc.stdin.flush()
                except (BrokenPipeError, ValueError, OSError):
                    return
                if self.stop.wait(self.period):
                    return

    def kill(self):
        self.stop.set()
        self.proc.kill()
        self.proc.wait()
        try:
            self.proc.stdin.close()
        except OSError:
            pass


def main(out_path):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ["ROOT_PATH"] = tempfile.mkdtemp(prefix="zq-e2e.")
    import zq_gps
    import zq_hub

    frames = capture_frames()
    result = {"steps": []}
    relay = Relay()
    rtcm_out = os.path.join(os.environ["ROOT_PATH"], "rover.rtcm3")
    sim = Sim("--rtk-converge", "2", "--rtk-hold", "1.5",
              "--rtk-timeout", "4", "--rtcm-out", rtcm_out)
    caster = Caster(frames)
    g = zq_gps.zq_gps(port=sim.link)
    hub = zq_hub.attach(g)
    seen = []

    def status():
        s = hub.ntrip_status
        rx = (s or {}).get("receiver") or {}
        state = (rx.get("carr_soln"), rx.get("diff_soln"))
        if not seen or seen[-1] != state:
            seen.append(state)
        return s

    try:
        hub.ntrip("ntrip://user:pass@127.0.0.1:%d/TEST" % RELAY_PORT, gga_interval=1,
                  backoff=0.2, backoff_max=1, silence_timeout=3)
        wait_for(lambda: (status() or {}).get("receiver", {}) and
                 status()["receiver"]["carr_soln"] == "fixed", 40, "RTK fixed")
        result["steps"].append("fixed")
        # The caster goes away mid-stream: the rover falls back as it should.
        caster.kill()
        wait_for(lambda: status()["receiver"]["carr_soln"] == "float", 30, "float")
        result["steps"].append("float")
        wait_for(lambda: not status()["receiver"]["diff_soln"], 30, "no corrections")
        result["steps"].append("none")
        # It comes back: the client reconnects and the rover fixes again.
        caster = Caster(frames)
        wait_for(lambda: status()["receiver"]["carr_soln"] == "fixed", 40, "fixed again")
        result["steps"].append("fixed")
        caster.kill()
        # Everything str2str sent arrives at the rover (the deadline fails it otherwise).

        def sent_frames():
            with relay.lock:
                return [x for d in relay.down for x in split_frames(bytes(d))[0]]

        def arrived_frames():
            with open(rtcm_out, "rb") as f:
                return split_frames(f.read())

        try:
            wait_for(lambda: len(arrived_frames()[0]) >= len(sent_frames()), 30, "every frame")
        except AssertionError:
            pass  # compared below
        s = status()
        result["status"] = {k: s[k] for k in ("sessions", "connects", "frames_received",
                                              "frames_forwarded", "frames_dropped", "answer",
                                              "version", "gga_sent")}
        with relay.lock:
            ups = [bytes(u).decode("latin-1") for u in relay.up]
            result["connections"] = len(relay.down)
        flat = sent_frames()
        arrived, junk = arrived_frames()
        result["sent_frames"] = len(flat)
        result["arrived_frames"] = len(arrived)
        result["arrived_junk"] = junk
        result["identical"] = flat == arrived
        result["gga_lines"] = sum(u.count("$GPGGA") for u in ups)
        result["requests"] = [u.split("\r\n")[0] for u in ups]
        log = sim.log()
        result["heard"] = log.count("heard RTCM3 ")
        result["bad"] = log.count("bad RTCM3 ")
        result["solutions"] = seen
    finally:
        result["last_status"] = hub.ntrip_status
        result["sim_log_tail"] = sim.log()[-1500:]
        try:
            caster.kill()
        except Exception:
            pass
        hub.close()
        g.stop()
        g.t1.join(5)
        sim.close()
        with open(out_path, "w") as f:
            json.dump(result, f)


if __name__ == "__main__":
    main(sys.argv[1])
