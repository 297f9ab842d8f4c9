"""One process of the real-client benchmark's clients: CLIENTS clients, each
on a channel (a connection) of its own, send requests back to back to the
server at ADDR until the benchmark says stop.

  driver.py orvane ADDR TOKEN CLIENTS  open + create root + commit on the Tx
                                       stream, a stream a transaction
  driver.py etcd ADDR - CLIENTS        a unary put of a fresh key

The benchmark talks to it over stdin and stdout: once every client has had
one answer it prints "ready"; it starts on "go" and on "stop" prints
"done N", N the requests answered between the two, and exits. A wrong
answer ends it with status 1 and the answer on stderr. The generated
modules are found on PYTHONPATH.
"""
import asyncio
import base64
import os
import sys
import traceback

import grpc

LOCAL, ROOT = 1 << 62, 1 << 63


def orvane_client(addr, token, name):
    from qxapiproto import api_pb2, api_pb2_grpc

    T = api_pb2.TxAPI
    md = (("authorization", "Basic " + base64.b64encode(("default:" + token).encode()).decode()),)
    reqs = [T.ClientMessage(request_id=0), T.ClientMessage(request_id=1), T.ClientMessage(request_id=2)]
    reqs[0].tx_open.name = name
    reqs[0].tx_open.writable = T.Open.Request.WRITABLE
    reqs[1].resource_create_root.id = ROOT | LOCAL | 1
    reqs[1].resource_create_root.type.name = "bench/root"
    reqs[1].resource_create_root.type.version = "1"
    reqs[2].tx_commit.SetInParent()

    def connect(channel):
        stub = api_pb2_grpc.PlatformStub(channel)

        async def one():
            # A commit that lost to a concurrent transaction (success false,
            # no error) is written again whole, as a real client does.
            for _ in range(50):
                call = stub.Tx(metadata=md)
                answers = []
                for r in reqs:
                    await call.write(r)
                    a = await call.read()
                    if a is grpc.aio.EOF or a.HasField("error"):
                        raise SystemExit(f"{name}: request {r.request_id} answered {a!r}")
                    answers.append(a)
                await call.done_writing()
                if await call.read() is not grpc.aio.EOF or await call.code() != grpc.StatusCode.OK:
                    raise SystemExit(f"{name}: the stream ended with {await call.code()}")
                if answers[-1].tx_commit.success:
                    return
                if not answers[-1].HasField("tx_commit"):
                    raise SystemExit(f"{name}: the commit answered {answers[-1]!r}")
            raise SystemExit(f"{name}: the commit lost to another transaction 50 times in a row")

        return one

    return connect


def etcd_client(addr, token, name):
    import etcd_kv_pb2
    import etcd_kv_pb2_grpc

    def connect(channel):
        stub = etcd_kv_pb2_grpc.KVStub(channel)
        n = [0]

        async def one():
            n[0] += 1
            r = await stub.Put(etcd_kv_pb2.PutRequest(key=f"{name}/{n[0]}".encode(), value=b"v"))
            if r.header.revision <= 0:
                raise SystemExit(f"{name}: the put answered {r!r}")

        return one

    return connect


async def main():
    mode, addr, token, clients = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    make = {"orvane": orvane_client, "etcd": etcd_client}[mode]
    done, stop = [0], asyncio.Event()
    counting = asyncio.Event()

    async def client(i):
        # Its own subchannel pool: a connection of its own, not one shared
        # by every channel of the process.
        channel = grpc.aio.insecure_channel(addr, options=(("grpc.use_local_subchannel_pool", 1),))
        await asyncio.wait_for(channel.channel_ready(), 60)
        one = make(addr, token, f"bench-{os.getpid()}-{i}")(channel)
        await one()
        return channel, one

    ready = await asyncio.gather(*(client(i) for i in range(clients)))

    async def run(one):
        while not stop.is_set():
            await one()
            if counting.is_set():
                done[0] += 1

    loop = asyncio.get_running_loop()
    print("ready", flush=True)
    if (await loop.run_in_executor(None, sys.stdin.readline)).strip() != "go":
        raise SystemExit("expected go")
    counting.set()
    tasks = [asyncio.ensure_future(run(one)) for _, one in ready]
    stopped = asyncio.ensure_future(loop.run_in_executor(None, sys.stdin.readline))
    finished, _ = await asyncio.wait(tasks + [stopped], return_when=asyncio.FIRST_COMPLETED)
    if stopped not in finished:
        for t in finished:
            t.result()  # the failure of a client
        raise SystemExit("a client ended before stop")
    counting.clear()
    print(f"done {done[0]}", flush=True)
    stop.set()
    await asyncio.gather(*tasks)
    for channel, _ in ready:
        await channel.close()


if __name__ == "__main__":
    code = 0
    try:
        asyncio.run(main())
    except SystemExit as e:
        if e.code:
            print(e.code, file=sys.stderr)
            code = 1
    except BaseException:
        traceback.print_exc()
        code = 1
    sys.stdout.flush()
    sys.stderr.flush()
    # Past grpcio's clean-up at exit, which can wait on the threads of the
    # stdin reads.
    os._exit(code)
