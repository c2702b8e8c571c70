# Libraries from Debian's packages, as imported targets.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# RtAudio's ALSA backend logs through the ALSA library; we silence that library's error lines.
target_link_libraries(PkgConfig::RTAUDIO INTERFACE PkgConfig::ALSA)
# libjack itself: the JACK device layer is made on it (and the real-device tests drive capture
# clients with it).
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
target_link_libraries(PkgConfig::RTAUDIO INTERFACE PkgConfig::JACK)
# libpulse: a PulseAudio server is looked for wherever its own client library finds it.
pkg_check_modules(PULSE_CLIENT REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(PkgConfig::RTAUDIO INTERFACE PkgConfig::PULSE_CLIENT)
# Stream Deck decks over USB HID (the hidraw backend), key images and key text.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
# The pack archive layer: zstd entries written and read, deflate/bzip2/LZMA/XZ read, CRC-32.
pkg_check_modules(ZIPLIBS REQUIRED IMPORTED_TARGET zlib libzstd liblzma libdeflate)
find_library(BZ2_LIBRARY bz2 REQUIRED)
