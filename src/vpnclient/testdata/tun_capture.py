#!/usr/bin/env python3
# Run inside a network namespace of its own (unshare --net): opens a TUN
# device, has the kernel send traffic into it and writes every packet it
# reads to stdout as a 2-byte big-endian length and the packet, until it
# has seen an IPv4 UDP datagram, an IPv6 UDP datagram and an IPv6 packet
# that starts with a hop-by-hop header (the listener report the kernel
# sends when a socket joins a multicast group). Exit 77: no TUN here.
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
NAME = "zektun0"

try:
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", NAME.encode(), IFF_TUN | IFF_NO_PI))
except OSError as e:
    print(f"cannot open a TUN device: {e}", file=sys.stderr)
    sys.exit(77)


def ip(*args):
    subprocess.run(["ip", *args], check=True)


ip("link", "set", NAME, "up")
ip("addr", "add", "10.9.0.1/24", "dev", NAME)
ip("-6", "addr", "add", "fd00:9::1/64", "dev", NAME, "nodad")

socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"four", ("10.9.0.2", 9999))
socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b"six", ("fd00:9::2", 9999))
member = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
group = socket.inet_pton(socket.AF_INET6, "ff02::1:3") + struct.pack("@I", socket.if_nametoindex(NAME))
member.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, group)

seen = set()
deadline = time.monotonic() + 20
out = sys.stdout.buffer
while seen != {"udp4", "udp6", "hop-by-hop"}:
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        print(f"only saw {sorted(seen)}", file=sys.stderr)
        sys.exit(1)
    p = os.read(fd, 65536)
    out.write(struct.pack(">H", len(p)) + p)
    out.flush()
    version = p[0] >> 4
    if version == 4 and p[9] == 17:
        seen.add("udp4")
    elif version == 6 and p[6] == 17:
        seen.add("udp6")
    elif version == 6 and p[6] == 0:
        seen.add("hop-by-hop")
