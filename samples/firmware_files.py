"""What the sample firmware generators share: deterministic filler bytes, a
boot image with the boot block's magic and version, and the GBK/CR LF
partition table file."""
import os
import struct


def filler(seed, length):
    """Our own filler bytes from a fixed xorshift32 sequence: the same seed
    gives the same bytes on every run."""
    out = bytearray()
    x = seed
    while len(out) < length:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:length])


def boot_image(seed, length, version=3):
    """Filler with the boot block's magic at 0x20 and its version at 0xFE."""
    boot = bytearray(filler(seed, length))
    boot[0x20:0x24] = struct.pack("<I", 0x01234567)
    boot[0xFE] = version
    return bytes(boot)


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def write_table(folder, name, text):
    """A partition table file as the Windows tools write it: GBK, CR LF."""
    write(folder, name, text.replace("\n", "\r\n").encode("gbk"))
