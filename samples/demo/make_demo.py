#!/usr/bin/env python3
"""Writes the demo firmware of scripts/demo: demo.ptt (GBK, CR LF), a version 3
boot image and three partition images for a chip of 1024 blocks of 128 KiB.

The images are filler bytes from a fixed xorshift32 sequence, so running this
again gives the same files. The boot image carries the boot block's magic at
0x20 and version 3 at 0xFE.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BLOCK = 0x20000
sys.path.insert(0, os.path.dirname(HERE))
from firmware_files import boot_image, filler, write, write_table  # noqa: E402

boot = boot_image(0xB0075, 0x4000)
write(HERE, "boot_nand.bin", boot)
write(HERE, "kernel.bin", filler(0x4E41, 2 * BLOCK + 0x1234))   # blocks 1..3, block 3 partly
write(HERE, "rootfs.bin", filler(0x2F5, 3 * BLOCK + 0x777))     # blocks 8..11
write(HERE, "config.bin", filler(0xC0F, 0x3000))                 # block 16

PTT = """; Tarnoset demo firmware: a boot image and three partitions.
[partition_table_config_start]
number_of_partition=3
BootNand=boot_nand.bin

[partition#01]
partition_id=0x10
partition_name=kernel
partition_path=kernel.bin
partition_size=0xA0000
partition_offset=0x20000
partition_protected=1
partition_exec_address=0x30008000
partition_load=1
partition_exec=1

[partition#02]
partition_id=0x20
partition_name=rootfs
partition_path=rootfs.bin
partition_size=0x100000
partition_offset=0x100000
partition_protected=0

[partition#03]
partition_id=0x30
partition_name=配置
partition_path=config.bin
partition_size=0x40000
partition_offset=0x200000
partition_protected=0
"""
write_table(HERE, "demo.ptt", PTT)
