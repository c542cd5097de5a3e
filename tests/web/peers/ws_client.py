#!/usr/bin/python3
"""A websocket client for the tests, speaking the service's protocol.

Usage: ws_client.py PORT MODE [ARG]
  hold       connect, print "open", stay until killed
  recv N     connect, print "open", print "msg <text>" for N messages, exit
  send TEXT  connect, send TEXT, print the answer as "msg <text>", exit
  sendn N    the same with a text of N "x"
  fragments TEXT  the same with TEXT sent in two fragments
  big BYTES  connect, send one text of BYTES bytes, print "closed <code>"
  slow       connect, print "open", never read (the socket fills up)
Every line is flushed at once: the test waits for them.
"""
import asyncio
import sys

import websockets

PROTOCOL = "my-echo-protoco"


def say(line):
    print(line, flush=True)


async def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    arg = sys.argv[3] if len(sys.argv) > 3 else None
    uri = f"ws://127.0.0.1:{port}/"
    options = dict(subprotocols=[PROTOCOL], max_size=None, ping_interval=None)
    if mode == "slow":
        options.update(max_queue=1, read_limit=1024)
    async with websockets.connect(uri, **options) as ws:
        if mode == "hold" or mode == "slow":
            say("open")
            await asyncio.Future()
        elif mode == "recv":
            say("open")
            for _ in range(int(arg)):
                message = await ws.recv()
                if isinstance(message, bytes):
                    message = "bytes:" + message.hex()
                say("msg " + message)
        elif mode in ("send", "sendn", "fragments"):
            if mode == "sendn":
                await ws.send("x" * int(arg))
            elif mode == "fragments":
                half = len(arg) // 2
                await ws.send([arg[:half], arg[half:]])
            else:
                await ws.send(arg)
            say("msg " + await ws.recv())
        elif mode == "big":
            try:
                await ws.send("x" * int(arg))
                await ws.recv()
            except websockets.ConnectionClosed as closed:
                say(f"closed {closed.code}")
                return
            say("closed none")


asyncio.run(main())
