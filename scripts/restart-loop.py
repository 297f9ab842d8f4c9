#!/usr/bin/python3
"""Restarts a server on one database under load, many times, and checks
that each start that has printed its report answers a Ping from a fresh
client process soon after.

Each round: the server starts on the database of the rounds before; once
its start-up report is out, a new Python process pings it (within --ping
seconds); then --writers clients commit small transactions while the
machine's CPUs are kept busy, and the server is stopped with SIGINT. A start
whose Ping does not come back has its threads' stacks printed (gdb) and
ends the run with status 1.

    scripts/restart-loop.py --orvane build/cmd/orvane/orvane --restarts 300

Prints one line a round and, at the end, "restarts <n> stalls <k> longest
report-to-ping <seconds>".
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
stub.Ping(api_pb2.MaintenanceAPI.Ping.Request(), timeout=float(sys.argv[3]), wait_for_ready=True)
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


def writer(addr, modules, stop, errors):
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
    ap.add_argument("--burners", type=int, default=os.cpu_count(), help="busy threads beside the server")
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

    longest, stalls, rounds = 0.0, 0, 0
    try:
        for r in range(args.restarts):
            out_path = os.path.join(work, "out")
            with open(out_path, "w") as out, open(os.path.join(work, "err"), "w") as err:
                proc = subprocess.Popen([args.orvane, "--config", config, "--main-root", os.path.join(work, "root"),
                                         "--listen-http-port", str(free_port()),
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
            if ping.returncode != 0:
                stalls += 1
                print("round %d: no Ping answer %.2fs after the report\n%s" % (r, took, ping.stderr), flush=True)
                print(stacks(proc.pid), flush=True)
                proc.kill()
                proc.wait()
                break
            longest = max(longest, took)
            stop, errors = threading.Event(), []
            ws = [threading.Thread(target=writer, args=(addr, modules, stop, errors)) for _ in range(args.writers)]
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
            print("round %d: report to Ping %.3fs, exit %d" % (r, took, code), flush=True)
    finally:
        for b in busy:
            b.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("restarts %d stalls %d longest report-to-ping %.3f" % (rounds, stalls, longest), flush=True)
    return 1 if stalls else 0


if __name__ == "__main__":
    sys.exit(main())
