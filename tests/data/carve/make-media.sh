#!/bin/sh
# Makes the audio, video, database, executable and text samples the carving tests read
# (tests/test_carve_media.cpp). The committed bytes are what the tests hold; rerunning this
# with other tool versions may change them, and then the tests' expectations follow the files.
#
#   tone-id3.mp3   MPEG-1 Layer III, 96 kbit/s, ID3v2.3 tag in front and ID3v1 "TAG" behind (lame)
#   tone-bare.mp3  MPEG-2 Layer III, 24 kHz, no tags at all: a bare frame chain (lame)
#   tone.ogg       Vorbis in Ogg, fixed serial number (oggenc)
#   tone.opus      Opus in Ogg (ffmpeg, libopus)
#   tone.flac      FLAC, 1152-sample blocks, seek table and padding blocks (flac)
#   tone.wav       16-bit PCM WAVE (sox)
#   clip.avi       AVI: MPEG-4 Visual video and 8 kHz PCM audio (ffmpeg)
#   still.webp     lossy WebP still image (ffmpeg, libwebp)
#   clip.mp4       ISO base media, brand isom: MPEG-4 Visual video and AAC (ffmpeg)
#   clip.mov       QuickTime, brand "qt  ", with a "wide" box before mdat (ffmpeg)
#   tone.m4a       AAC audio only, brand "M4A " (ffmpeg)
#   clip.3gp       3GPP, brand 3gp4: H.263 video and AAC (ffmpeg)
#   clip1.mpg      MPEG-1 program stream (MPEG-1 pack headers), program end code appended
#   clip2.mpg      MPEG-2 program stream (DVD form, MPEG-2 pack headers), program end code appended
#   notes.sqlite   SQLite 3 database, 1 KiB pages, two tables and an index (sqlite3)
#   hello.exe      PE32+ console program, stripped (x86_64-w64-mingw32-gcc)
#   add.dll        PE32+ DLL exporting one function, stripped (x86_64-w64-mingw32-gcc)
#   gpl-2.txt      plain ASCII text (/usr/share/common-licenses/GPL-2)
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
# No encoder version strings, creation times or source metadata in the output.
exact="-fflags +bitexact -flags +bitexact -map_metadata -1"
video="-f lavfi -i testsrc=size=160x120:rate=10:duration=2"
sine() { echo "-f lavfi -i sine=frequency=440:sample_rate=$1:duration=$2"; }

sox -D -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 2 sine 440 sine 660
lame --quiet -b 96 --resample 44.1 --add-id3v2 --tt "Tone" --ta "Vandrel" --ty 2024 "$work/tone.wav" tone-id3.mp3
lame --quiet -b 64 --resample 24 "$work/tone.wav" tone-bare.mp3

sox -D -n -r 22050 -c 1 -b 16 "$work/mono.wav" synth 3 sine 440
oggenc -Q -s 20240101 -o tone.ogg "$work/mono.wav"
ff $(sine 48000 2) $exact -c:a libopus -b:a 24k -ac 1 tone.opus

sox -D -n -r 16000 -c 1 -b 16 "$work/flac.wav" synth 2 sine 440
flac -s -f --blocksize=1152 -S 1s --padding=1024 -o tone.flac "$work/flac.wav"

sox -D -n -r 8000 -c 1 -b 16 tone.wav synth 1.5 sine 440

ff $video $(sine 8000 2) $exact -c:v mpeg4 -q:v 10 -c:a pcm_u8 -ac 1 clip.avi
ff -f lavfi -i testsrc2=size=320x240:rate=1:duration=1 $exact -frames:v 1 -c:v libwebp -quality 90 still.webp
ff $video $(sine 22050 2) $exact -c:v mpeg4 -q:v 8 -c:a aac -b:a 32k -ac 1 clip.mp4
ff $video $(sine 22050 2) $exact -c:v mpeg4 -q:v 8 -c:a aac -b:a 32k -ac 1 clip.mov
ff $(sine 22050 3) $exact -c:a aac -b:a 32k -ac 1 tone.m4a
ff -f lavfi -i testsrc=size=176x144:rate=10:duration=2 $(sine 8000 2) $exact \
    -c:v h263 -q:v 10 -c:a aac -b:a 12k -ac 1 -ar 8000 clip.3gp

# ffmpeg's program stream muxer leaves out the program end code (00 00 01 B9); players and
# DVD authoring tools write it, and it is what says the stream is complete.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=1.5 $(sine 44100 1.5) $exact \
    -c:v mpeg1video -q:v 8 -c:a mp2 -b:a 64k -ac 1 -f mpeg clip1.mpg
printf '\000\000\001\271' >> clip1.mpg
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=1.5 $(sine 48000 1.5) $exact \
    -c:v mpeg2video -q:v 8 -c:a mp2 -b:a 64k -ac 1 -f vob clip2.mpg
printf '\000\000\001\271' >> clip2.mpg

rm -f notes.sqlite
sqlite3 notes.sqlite <<'SQL'
PRAGMA page_size = 1024;
CREATE TABLE note (id INTEGER PRIMARY KEY, title TEXT, body TEXT);
CREATE INDEX note_title ON note (title);
CREATE TABLE tag (note INTEGER, name TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
INSERT INTO note (title, body) SELECT 'note ' || i, printf('%.*c', 40 + i % 50, 'x') FROM n;
INSERT INTO tag SELECT id, 'tag' || (id % 7) FROM note;
SQL

printf '#include <stdio.h>\nint main(void) { puts("hello from a carved program"); return 0; }\n' > "$work/hello.c"
x86_64-w64-mingw32-gcc -O2 -s -Wl,--no-insert-timestamp -o hello.exe "$work/hello.c"
printf '__declspec(dllexport) int add(int a, int b) { return a + b; }\n' > "$work/add.c"
x86_64-w64-mingw32-gcc -O2 -s -shared -Wl,--no-insert-timestamp -o add.dll "$work/add.c"
chmod -x hello.exe add.dll

cp /usr/share/common-licenses/GPL-2 gpl-2.txt
