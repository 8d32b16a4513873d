#!/usr/bin/env python3
"""Writes the sample firmware: demo.ptt (GBK, CR LF) and its images.

The images are our own filler bytes from a fixed xorshift32 sequence, so
running this again gives the same files. The boot image carries the boot
block's magic at 0x20 and version 3 at 0xFE, as a real boot image would.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from firmware_files import boot_image, filler, write, write_table  # noqa: E402

boot = boot_image(0x0B007, 0x4000)
write(HERE, "boot_nand.bin", boot)
write(HERE, "code.bin", filler(0xC0DE, 0x5000))
write(HERE, "resource.bin", filler(0x7E5, 0x3000))
write(HERE, "userdata.bin", filler(0xDA7A, 0x800))

PTT = """; Tarnoset sample firmware: a boot image and three partitions.
[partition_table_config_start]
number_of_partition=3
BootNand=boot_nand.bin

[partition#01]
partition_id=0x10
partition_name=MAINCODE
partition_path=code.bin
partition_size=0x60000
partition_offset=0x20000
partition_protected=1
partition_exec_address=0x20000000
partition_load=1
partition_exec=1
partition_header=1

[partition#02]
partition_id=0x20
partition_name=资源
partition_path=resource.bin
partition_size=0x40000
partition_offset=0x80000
partition_protected=0
partition_shadow=1
partition_shadow_address=0x20100000

[partition#03]
partition_id=0x30
partition_name=USERDATA
partition_path=userdata.bin
partition_size=0x20000
partition_offset=0xC0000
partition_protected=0
"""
write_table(HERE, "demo.ptt", PTT)
