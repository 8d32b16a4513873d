# The RAM loader images the links send to the handset (152 serial, 146 USB):
# our own placeholders, written by make_ramloaders.py. A RAMLOADER_<id>.bin
# in the program folder overrides them.
list(APPEND TARNOSET_RESOURCES
  RAMLOADER 152 ramloader_152.bin
  RAMLOADER 146 ramloader_146.bin)

# The chip parameter file lies in the program folder, beside the programs.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/FlashChip.ini ${CMAKE_BINARY_DIR}/bin/FlashChip.ini COPYONLY)
