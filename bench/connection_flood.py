#!/usr/bin/env python3
"""Figures of halvane-server under connection floods from a few loopback addresses.

Starts the server on a free loopback port with a fresh data folder, then for each flood (silent sockets,
request heads trickled in at a byte a second, whole heads with bodies trickled in) holds the given number of
connections from each address, opening a new one whenever the server closes or answers one, while a fresh
client from another address sends one request every 0.2 s on a new connection. Prints, per flood: the
connections the flood held, how many of the fresh client's requests were answered and how many were turned
away (503), its slowest answer, and the server's most threads and resident memory (from /proc).

    bench/connection_flood.py build/src/server/halvane-server [--seconds 60] [--addresses 5] [--per-address 60]

Traffic goes to 127.0.0.0/8 only; every flood stops after --seconds.
"""
import argparse
import os
import select
import socket
import subprocess
import tempfile
import time

HEADS = {
    "idle": b"",
    "trickled head": b"GET /api/v1/account HTTP/1.1\r\nHost: server\r\nX-Padding: ",
    "trickled body": b"POST /api/v1/auth/login HTTP/1.1\r\nHost: server\r\nContent-Type: application/json\r\n"
    b"Content-Length: 100000\r\n\r\n",
}


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def connect(port, address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.bind((address, 0))
    try:
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return sock


def fresh_request(port, address):
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(address, 0)) as sock:
            sock.sendall(b"GET /api/v1/account HTTP/1.1\r\nHost: server\r\n\r\n")
            answer = sock.recv(64)
        status = int(answer.split()[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        status = 0
    return status, time.monotonic() - started


def flood(port, pid, kind, seconds, addresses, per_address):
    head = HEADS[kind]
    sockets = {}  # socket -> (address, bytes sent)
    wanted = [f"127.0.0.{20 + a}" for a in range(addresses) for _ in range(per_address)]
    slots = [None] * len(wanted)
    served = refused = failed = 0
    slowest = 0.0
    most_threads = most_rss = most_held = 0
    next_fresh = next_byte = time.monotonic()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for i, address in enumerate(wanted):
            if slots[i] is None:
                slots[i] = [connect(port, address), 0]
                if kind == "trickled body":
                    try:
                        slots[i][1] = slots[i][0].send(head)
                    except OSError:
                        pass
        readable, _, _ = select.select([slot[0] for slot in slots], [], [], 0.05)
        for sock in readable:
            index = next(i for i, slot in enumerate(slots) if slot and slot[0] is sock)
            sock.close()
            slots[index] = None
        now = time.monotonic()
        if now >= next_byte and kind != "idle":
            next_byte = now + 1
            for slot in slots:
                if slot is None:
                    continue
                byte = head[slot[1] : slot[1] + 1] or b"a"
                try:
                    slot[1] += slot[0].send(byte)
                except OSError:
                    pass
        most_held = max(most_held, sum(slot is not None for slot in slots))
        if now >= next_fresh:
            next_fresh = now + 0.2
            status, took = fresh_request(port, "127.0.0.200")
            slowest = max(slowest, took)
            if status == 401:
                served += 1
            elif status == 503:
                refused += 1
            else:
                failed += 1
            most_threads = max(most_threads, status_field(pid, "Threads"))
            most_rss = max(most_rss, status_field(pid, "VmRSS"))
    for slot in slots:
        if slot:
            slot[0].close()
    print(
        f"{kind:14} {addresses} x {per_address}: flood held up to {most_held}; fresh client {served} served, "
        f"{refused} refused, {failed} failed, slowest {slowest:.2f} s; server threads up to {most_threads}, "
        f"resident up to {most_rss // 1024} MiB"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--addresses", type=int, default=5)
    parser.add_argument("--per-address", type=int, default=60)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as data:
        server = subprocess.Popen(
            [options.server, "serve", "--data", data, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        try:
            port = int(server.stdout.readline().decode().rsplit(":", 1)[1])
            for kind in HEADS:
                flood(port, server.pid, kind, options.seconds, options.addresses, options.per_address)
        finally:
            server.terminate()
            server.wait(30)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
