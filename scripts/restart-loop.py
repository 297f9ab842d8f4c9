#!/usr/bin/python3
"""Restarts a server on one database under load, many times, and checks
that each start that has printed its report answers a Ping from a fresh
client process soon after.

Each round: the server starts on the database of the rounds before (it
grows by a few hundred commits a round); once its start-up report is out, a
new Python process pings it (within --ping seconds); then --writers clients
commit small transactions while busy processes keep the CPUs the loop may
run on loaded, and the server is stopped with SIGINT as they write. A start
whose Ping does not come back is a stall: the run prints the threads'
stacks (gdb), tries a second Ping allowed 90 s (and the stacks again if that
fails too), prints the server's output and log, and ends with status 1.

The Ping comes from a new process on purpose: the framework shares a
process's connections to one address among its channels, and with them their
reconnect backoff, so a process that tried the address while the server was
down waits out that backoff after the report even on a new channel (72 s
after two minutes of tries). Such a wait is the client's, not a stall.

Runs with Debian's Python (python3-grpcio) and needs protoc, Debian's gRPC
Python plugin and gdb. On a shared machine pin it, and so its server and
busy processes, to a few CPUs:

    taskset -c 5-8 scripts/restart-loop.py --orvane build/cmd/orvane/orvane --restarts 300

300 rounds take about ten minutes. Prints one line a round and, at the end,
"restarts <n> stalls <k> longest report-to-ping <seconds> commits <n>"; the
exit status is 0 without a stall, 1 after a stall or another failure of the
server, 2 when the Ping client itself failed. The process tests run 20
rounds of it (cmd/orvane/peer_bounds_test.cpp).
"""
import argparse
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "qxapi", "qxapiproto", "proto")
REPORT = "Connect from a Desktop App"

PING = r"""
import os, sys, time, grpc
sys.path.insert(0, sys.argv[2])
from qxapiproto import api_pb2, api_pb2_grpc
stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1]))
try:
    stub.Ping(api_pb2.MaintenanceAPI.Ping.Request(), timeout=float(sys.argv[3]), wait_for_ready=True)
except grpc.RpcError as e:
    # The server's fault (no answer in time), told apart from the client's own.
    print(e.code(), flush=True)
    os._exit(3)
# When the answer came (one clock for all processes): the interpreter's
# clean-up of the framework's objects may wait long after it, or forever.
print(time.monotonic(), flush=True)
os._exit(0)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_modules(out):
    """The client API's Python modules, made with the schema compiler and Debian's
    gRPC plugin."""
    files = ["google/rpc/status.proto", "qxapiproto/base_types.proto", "qxapiproto/resource_types.proto",
             "qxapiproto/api_types.proto", "qxapiproto/import.proto", "qxapiproto/api.proto"]
    cmd = ["protoc", "-I" + SCHEMA, "--python_out=" + out, "--grpc_python_out=" + out,
           "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"] + [os.path.join(SCHEMA, f) for f in files]
    subprocess.run(cmd, check=True)


def writer(addr, modules, stop, errors, commits):
    sys.path.insert(0, modules)
    import grpc
    from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
    T = api_pb2.TxAPI
    stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(addr))
    n = 0
    while not stop.is_set():
        box = queue.Queue()
        try:
            out = stub.Tx(iter(box.get, None), timeout=10)
            box.put(T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="w", writable=T.Open.Request.WRITABLE)))
            next(out)
            box.put(T.ClientMessage(request_id=1, resource_create_root=api_pb2.ResourceAPI.CreateRoot.Request(
                id=(1 << 63) | (1 << 62) | 1, type=base_types_pb2.ResourceType(name="loop/root", version="1"))))
            a = next(out)
            if a.HasField("error") and a.error.code:
                if not stop.is_set():
                    errors.append("create: %s" % a.error)
                break
            box.put(T.ClientMessage(request_id=2, tx_commit=T.Commit.Request()))
            c = next(out)
            box.put(None)
            list(out)
            # A commit that lost to another transaction is simply written
            # again by the next pass of the loop.
            if c.HasField("error") and c.error.code:
                if not stop.is_set():
                    errors.append("commit: %s" % c.error)
                break
            n += 1
        except grpc.RpcError:
            # The stop cuts the last transactions off; a lost commit is
            # written again by the next round.
            box.put(None)
            if stop.is_set():
                break
            time.sleep(0.05)
        except StopIteration:
            break  # the stream ended under the stop
        except Exception as e:  # a client fault, not the server's
            errors.append(repr(e))
            break
    commits.append(n)


def stacks(pid):
    try:
        return subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                              capture_output=True, text=True, timeout=600).stdout
    except Exception as e:
        return "gdb failed: %r" % e


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvane", required=True)
    ap.add_argument("--restarts", type=int, default=300)
    ap.add_argument("--writers", type=int, default=16)
    ap.add_argument("--load", type=float, default=1.0, help="seconds of writes before each stop")
    ap.add_argument("--ping", type=float, default=5.0, help="seconds a Ping may take")
    ap.add_argument("--burners", type=int, default=len(os.sched_getaffinity(0)),
                    help="busy processes beside the server (default: one for each CPU the loop may run on)")
    ap.add_argument("--modules", help="a directory with the API's Python modules (made when absent)")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="orvane-restarts-")
    modules = args.modules
    if not modules:
        modules = os.path.join(work, "modules")
        os.makedirs(modules)
        make_modules(modules)
    ping_py = os.path.join(work, "ping.py")
    with open(ping_py, "w") as f:
        f.write(PING)

    port = free_port()
    addr = "127.0.0.1:%d" % port
    config = os.path.join(work, "config.yaml")
    with open(config, "w") as f:
        f.write('core:\n  grpc:\n    listen: "%s"\n  db:\n    path: %s\n' % (addr, os.path.join(work, "db")))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QX_")}
    env["HOME"] = work

    # Busy processes, not threads: the interpreter's lock would let one run.
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.burners)]

    longest, stalls, rounds, written = 0.0, 0, 0, 0
    try:
        for r in range(args.restarts):
            out_path = os.path.join(work, "out")
            with open(out_path, "w") as out, open(os.path.join(work, "err"), "w") as err:
                # The listen option names the configuration's port too, so that
                # the start's port check tries that port, not the default.
                proc = subprocess.Popen([args.orvane, "--config", config, "--main-root", os.path.join(work, "root"),
                                         "--listen-port", str(port), "--listen-http-port", str(free_port()),
                                         "--monitoring-port", str(free_port())],
                                        stdout=out, stderr=err, env=env)
            start = time.monotonic()
            reported = None
            while time.monotonic() - start < 120 and proc.poll() is None:
                with open(out_path) as f:
                    if REPORT in f.read():
                        reported = time.monotonic()
                        break
                time.sleep(0.01)
            if reported is None:
                print("round %d: no report (exit %s)" % (r, proc.poll()), flush=True)
                print(stacks(proc.pid) if proc.poll() is None else open(os.path.join(work, "err")).read())
                proc.kill()
                return 1
            ping = subprocess.run([sys.executable, ping_py, addr, modules, str(args.ping)],
                                  capture_output=True, text=True)
            took = (float(ping.stdout.split()[-1]) if ping.returncode == 0 else time.monotonic()) - reported
            rounds += 1
            if ping.returncode not in (0, 3):
                print("round %d: the Ping client failed (exit %d)\n%s" % (r, ping.returncode, ping.stderr), flush=True)
                proc.kill()
                proc.wait()
                return 2
            if ping.returncode != 0:
                stalls += 1
                print("round %d: no Ping answer %.2fs after the report (%s)" % (r, took, ping.stdout.strip()),
                      flush=True)
                print(stacks(proc.pid), flush=True)
                # Whether, and when, the start serves after all.
                late = subprocess.run([sys.executable, ping_py, addr, modules, "90"], capture_output=True, text=True)
                print("a second Ping, allowed 90 s: %s" % (
                    "answered %.2fs after the report" % (float(late.stdout.split()[-1]) - reported)
                    if late.returncode == 0 else "no answer (%s)" % late.stdout.strip()), flush=True)
                print(stacks(proc.pid) if late.returncode != 0 else "", flush=True)
                with open(out_path) as f, open(os.path.join(work, "err")) as e:
                    print("server's standard output, its log (last 60 lines):\n%s\nstandard error:\n%s" % (
                        "".join(f.readlines()[-60:]), e.read()), flush=True)
                proc.kill()
                proc.wait()
                break
            longest = max(longest, took)
            stop, errors, commits = threading.Event(), [], []
            ws = [threading.Thread(target=writer, args=(addr, modules, stop, errors, commits))
                  for _ in range(args.writers)]
            for w in ws:
                w.start()
            time.sleep(args.load)
            stop.set()
            proc.send_signal(signal.SIGINT)
            try:
                code = proc.wait(timeout=90)
            except subprocess.TimeoutExpired:
                print("round %d: the stop took over 90 s" % r, flush=True)
                print(stacks(proc.pid), flush=True)
                proc.kill()
                return 1
            for w in ws:
                w.join()
            if errors:
                print("round %d: client errors: %s" % (r, errors[:3]), flush=True)
                return 1
            written += sum(commits)
            print("round %d: start to report %.3fs, report to Ping %.3fs, %d commits, exit %d" % (
                r, reported - start, took, sum(commits), code), flush=True)
    finally:
        for b in busy:
            b.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("restarts %d stalls %d longest report-to-ping %.3f commits %d" % (rounds, stalls, longest, written),
          flush=True)
    return 1 if stalls else 0


if __name__ == "__main__":
    sys.exit(main())
