#!/usr/bin/env python3
"""The far end of a COM port under Wine: a Linux pseudo-terminal whose slave
becomes $WINEPREFIX/dosdevices/<port> and whose master this program plays.
Answers the requests that com_port_check.cpp describes. Prints the slave's
path once the link is in place, then serves until its input closes or it is
ended."""

import os
import pty
import select
import sys
import termios
import time

SPEEDS = {getattr(termios, "B%d" % s): s for s in (9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)}


def line_faults(slave_path, speed):
    """What differs from a raw 8-bit line at `speed` without flow control,
    as the slave's own terminal settings show it ('' when nothing)."""
    fd = os.open(slave_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    faults = []
    for name, value in (("input speed", ispeed), ("output speed", ospeed)):
        if SPEEDS.get(value) != speed:
            faults.append("%s %s" % (name, SPEEDS.get(value, value)))
    if cflag & termios.CSIZE != termios.CS8:
        faults.append("not 8 data bits")
    if cflag & termios.CRTSCTS:
        faults.append("RTS/CTS flow control")
    if iflag & (termios.IXON | termios.IXOFF):
        faults.append("XON/XOFF flow control")
    if iflag & (termios.ICRNL | termios.INLCR | termios.IGNCR | termios.ISTRIP):
        faults.append("input translated")
    if oflag & termios.OPOST:
        faults.append("output processed")
    if lflag & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN):
        faults.append("not raw (canonical, echo or signals)")
    return ", ".join(faults)


def new_line(link):
    """A fresh pseudo-terminal behind `link`: (master, slave, slave's path)."""
    master, slave = pty.openpty()
    slave_path = os.ttyname(slave)
    # The far end's own side is raw; the slave is left as it comes, so the
    # program under test has to make it raw itself.
    attrs = termios.tcgetattr(master)
    attrs[0] = attrs[1] = attrs[3] = 0
    termios.tcsetattr(master, termios.TCSANOW, attrs)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(slave_path, link)
    return master, slave, slave_path


def main():
    port = sys.argv[1] if len(sys.argv) > 1 else "com5"
    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", port.lower())
    master, slave, slave_path = new_line(link)
    print(slave_path, flush=True)

    pending = b""
    since = time.monotonic()
    try:
        while True:
            ready, _, _ = select.select([master, sys.stdin], [], [], 0.5)
            if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
                return
            if master not in ready:
                # A request left half-sent by a failed test is dropped.
                if pending and time.monotonic() - since > 3:
                    pending = b""
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                time.sleep(0.05)  # no slave open at the moment
                continue
            if not pending:
                since = time.monotonic()
            pending += chunk
            while pending:
                kind = pending[:1]
                if kind == b"T" and len(pending) >= 5:
                    speed = int.from_bytes(pending[1:5], "little")
                    pending = pending[5:]
                    faults = line_faults(slave_path, speed).encode()[:255]
                    os.write(master, b"K" if not faults else b"F" + bytes([len(faults)]) + faults)
                elif kind == b"E" and len(pending) >= 5:
                    n = int.from_bytes(pending[1:3], "little")
                    m = int.from_bytes(pending[3:5], "little")
                    if len(pending) < 5 + n:
                        break
                    sent = pending[5 : 5 + n]
                    pending = pending[5 + n :]
                    reply = bytearray(b ^ 0x5A for b in reversed(sent))[:m]
                    reply += bytes((i * 7 + n) & 0xFF for i in range(len(reply), m))
                    os.write(master, bytes(reply))
                elif kind == b"S" and len(pending) >= 4:
                    delay = int.from_bytes(pending[1:3], "little")
                    n = pending[3]
                    pending = pending[4:]
                    time.sleep(delay / 1000.0)
                    os.write(master, bytes(0xC0 + i for i in range(n)))
                elif kind == b"X":
                    # The line goes as an unplugged adapter's does; the next
                    # open of the port finds a new one.
                    pending = b""
                    os.close(master)
                    os.close(slave)
                    master, slave, slave_path = new_line(link)
                elif kind in (b"T", b"E", b"S"):
                    break  # the rest of the request is still on its way
                else:
                    pending = pending[1:]  # not a request: dropped
    finally:
        if os.path.islink(link) and os.readlink(link) == slave_path:
            os.unlink(link)


if __name__ == "__main__":
    main()
