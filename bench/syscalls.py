#!/usr/bin/env python3
"""System calls cmdaemon makes per request: starts cmdaemon, counts its system
calls with `perf stat` on the kernel's system call tracepoints while one
connection asks REQUESTS group information queries (the membership query of
the corosync comparison) one at a time, and prints the count per request of
each call that occurs, the reads that found nothing, and the sum.

  bench/syscalls.py CMDAEMON [REQUESTS]

Run it as root (the tracepoints) with a private /tmp: cmdaemon serves the
library's fixed socket path. perf counts in the kernel, so unlike strace it
does not slow the daemon enough to change which reads find data.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SOCKET = "/tmp/.vantikcmsock"
GROUPINFO = 5
HEADER = 23  # the declared header size; the payload starts at byte 20
GROUPINFO_PAYLOAD = 144
CALLS = ["epoll_wait", "epoll_pwait", "epoll_ctl", "recvfrom", "recvmsg", "read", "sendto", "sendmsg",
         "write", "writev", "ioctl", "fcntl", "futex", "clock_gettime"]


def group_info_request():
    size = HEADER + GROUPINFO_PAYLOAD
    header = struct.pack("<HHHHIIi", GROUPINFO, size, 1, 0, os.getpid(), 1, 0)
    return header + b"bench".ljust(size - len(header), b"\0")


def receive_whole(sock):
    data = b""
    while len(data) < 4 or len(data) < struct.unpack_from("<H", data, 2)[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("syscalls: cmdaemon closed the connection")
        data += chunk


def connect(deadline):
    while time.monotonic() < deadline:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(SOCKET)
            return sock
        except OSError:
            sock.close()
            time.sleep(0.02)
    raise SystemExit("syscalls: cmdaemon does not listen")


def stop(process):
    process.send_signal(signal.SIGINT)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    daemon_path = sys.argv[1]
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    daemon = subprocess.Popen([daemon_path], stderr=subprocess.DEVNULL)
    counts = tempfile.NamedTemporaryFile(prefix="cmsyscalls", delete=False).name
    try:
        sock = connect(time.monotonic() + 10)
        request = group_info_request()
        sock.sendall(request)  # the connection's first exchange is left out of the count
        receive_whole(sock)
        events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{c}" for c in CALLS]
        argv = ["perf", "stat", "-x", ",", "-o", counts, "-p", str(daemon.pid)]
        for event in events:
            argv += ["-e", event]
        # Reads that found nothing: -EAGAIN.
        argv += ["-e", "syscalls:sys_exit_recvfrom", "--filter", "ret == -11"]
        perf = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches
        for _ in range(requests):
            sock.sendall(request)
            receive_whole(sock)
        stop(perf)
        sock.close()
    finally:
        stop(daemon)
    for line in open(counts):
        fields = line.strip().split(",")
        if len(fields) < 3 or not fields[0].isdigit():
            continue
        per = int(fields[0]) / requests
        name = fields[2]
        if name == "raw_syscalls:sys_enter":
            total = per
        elif name == "syscalls:sys_exit_recvfrom":
            print(f"recvfrom finding nothing (EAGAIN)\t{per:.2f}")
        elif per >= 0.005:
            print(f"{name.removeprefix('syscalls:sys_enter_')}\t{per:.2f}")
    os.unlink(counts)
    print(f"all system calls\t{total:.2f}\tper request, {requests} requests")


main()
