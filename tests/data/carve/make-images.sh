#!/bin/sh
# Samples for the image, document and archive matchers (tests/test_carve_images.cpp), made with Debian tools:
#   photo.jpg         baseline JPEG (exiftool, libimage-exiftool-perl) with an EXIF block holding its own JPEG thumbnail (SOI/EOI inside APP1)
#   progressive.jpg   progressive JPEG (cjpeg, libjpeg-turbo-progs): several SOS scans, a restart marker every MCU row
#   picture.png       RGB PNG (pnmtopng, netpbm), four IDAT chunks
#   anim.gif          animated GIF89a: loop extension, three frames with local colour tables
#   picture.bmp       24-bit BMP (BITMAPV5 header)
#   pages.tif         little-endian TIFF, two pages (two IFDs), several strips each
#   motorola.tif      big-endian TIFF, one LZW page
#   document.pdf      one-page PDF with a classic xref table, plus an incremental update (two %%EOF)
#   xrefstream.pdf    the same page with object streams and a cross-reference stream
#   licenses.zip      plain deflated zip of license texts
#   streamed.zip      zip written from a pipe to a pipe: data descriptor after deflated data of unknown size, zip64 extra
#   zip64.zip         zip -fz: zip64 extra fields, zip64 end record and locator, 0xFFFFFFFF in the end record
#   letter.docx       minimal Word document; sheet.xlsx the same for a spreadsheet
#   letter.odt        minimal OpenDocument text (stored "mimetype" first); book.epub the same for an EPUB
#   tool.jar          zip with META-INF/MANIFEST.MF
#   texts.7z          7z, LZMA2, compressed (encoded) header; plain.7z with a plain header
#   text.gz           gzip -n of a license text; named.gz keeps the name and time; twomember.gz is two members
# RAR archives cannot be written with Debian's free tools: the test builds its RAR samples itself.
# The committed bytes are what the tests use; rerun this only to add a sample.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TZ=UTC LC_ALL=C SOURCE_DATE_EPOCH=1704164645
stamp=202401020304.05
licenses=/usr/share/common-licenses

# ImageMagick 6 itself: /usr/local/bin/convert may be a wrapper.
im=/usr/bin/convert
[ -x /usr/bin/convert-im6.q16 ] && im=/usr/bin/convert-im6.q16

# Images: a gradient under deterministic noise, so they neither compress to nothing nor grow large.
$im -seed 7 -size 320x240 gradient:navy-orange -attenuate 0.5 +noise Gaussian -depth 8 -strip large.ppm
$im large.ppm -resize 160x120 -depth 8 scene.ppm
$im -seed 8 -size 96x72 plasma:green-yellow -depth 8 -strip thumbsrc.ppm

$im large.ppm -strip -quality 90 photo-bare.jpg
$im thumbsrc.ppm -resize 64x48 -strip -quality 70 thumb.jpg
exiftool -q -overwrite_original -Make=Vandrel -Model=Carving '-DateTimeOriginal=2024:01:02 03:04:05' \
    '-ThumbnailImage<=thumb.jpg' photo-bare.jpg
cp photo-bare.jpg "$here/photo.jpg"

cjpeg -quality 75 -progressive -restart 1 -outfile "$here/progressive.jpg" large.ppm

# netpbm's pnmtopng keeps libpng's 8 KiB IDAT chunks (ImageMagick writes one) and adds no time chunk.
pnmtopng -compression 9 scene.ppm > "$here/picture.png"

$im -delay 20 -loop 0 \
    \( scene.ppm -resize 96x72 -colors 64 \) \( thumbsrc.ppm -colors 64 \) \( scene.ppm -flop -resize 96x72 -colors 64 \) \
    -strip "$here/anim.gif"

$im scene.ppm -resize 96x72 -strip "$here/picture.bmp"

$im scene.ppm \( thumbsrc.ppm \) -strip -compress none -define tiff:rows-per-strip=16 -define tiff:endian=lsb "$here/pages.tif"
$im thumbsrc.ppm -strip -compress lzw -define tiff:rows-per-strip=8 -define tiff:endian=msb "$here/motorola.tif"

# PDF: fonts embedded so it spans several clusters; fixed clock and ID.
cat > page.ps <<'EOF'
%!PS
/Helvetica findfont 12 scalefont setfont
72 740 moveto (Carving sample: a one-page document) show
/Times-Roman findfont 10 scalefont setfont
0 1 44 { /i exch def 72 716 i 14 mul sub moveto (Line ) show i 10 string cvs show
  ( of the sample, set in Times so that a second font is embedded too.) show } for
showpage
EOF
faketime -f '2024-01-02 03:04:05' gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/prepress \
    -dEmbedAllFonts=true -o gs.pdf page.ps
qpdf --static-id --object-streams=disable gs.pdf document.pdf
qpdf --static-id --object-streams=generate gs.pdf "$here/xrefstream.pdf"
# The incremental update: a new Info object, an xref section for it, a trailer chained by /Prev.
prev=$(tail -c 40 document.pdf | sed -n '/startxref/{n;p}')
size=$(sed -n 's/.*\/Size \([0-9]*\).*/\1/p' document.pdf | tail -n 1)
obj=$(stat -c %s document.pdf)
printf '%s 0 obj\n<< /Title (Carving sample, revised) /Producer (make-images.sh) >>\nendobj\n' "$size" >> document.pdf
xref=$(stat -c %s document.pdf)
printf 'xref\n%s 1\n%010d 00000 n \ntrailer << /Size %s /Root 1 0 R /Info %s 0 R /Prev %s >>\nstartxref\n%s\n%%%%EOF\n' \
    "$size" "$obj" "$((size + 1))" "$size" "$prev" "$xref" >> document.pdf
qpdf --check document.pdf >/dev/null
cp document.pdf "$here/document.pdf"

# Archives: fixed times on every member, extra fields left out.
mkdir -p plain && cp $licenses/GPL-2 plain/GPL-2.txt && cp $licenses/Apache-2.0 plain/Apache-2.0.txt
find . -exec touch -h -t $stamp {} +
(cd plain && zip -q -X -9 "$here/licenses.zip" GPL-2.txt Apache-2.0.txt)
cp $licenses/MPL-1.1 plain/MPL-1.1.txt && touch -t $stamp plain/MPL-1.1.txt
rm -f "$here/zip64.zip"
(cd plain && zip -q -X -9 -fz "$here/zip64.zip" MPL-1.1.txt)
# From a pipe to a pipe, so zip can neither stat the input nor seek back: a data descriptor and zip64 sizes. It
# stamps the entry with the clock, so the DOS time (local header +10, central header +12) is set afterwards.
cat $licenses/LGPL-2.1 | zip -q -X -9 - - | cat > streamed.zip
cdoff=$(tail -c 6 streamed.zip | od -An -tu4 -N4 | tr -d ' ')
for at in 10 $((cdoff + 12)); do
  printf '\202\030\042\130' | dd of=streamed.zip bs=1 seek=$at conv=notrunc status=none
done
cp streamed.zip "$here/streamed.zip"

mkdir -p docx/_rels docx/word/_rels docx/word/media xlsx/_rels xlsx/xl/worksheets xlsx/xl/_rels
cat > docx/'[Content_Types].xml' <<'EOF'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>
EOF
cat > docx/_rels/.rels <<'EOF'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
EOF
cat > docx/word/_rels/document.xml.rels <<'EOF'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/></Relationships>
EOF
{
  printf '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
  printf '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
  sed 's/[<>&]/ /g; s/.*/<w:p><w:r><w:t>&<\/w:t><\/w:r><\/w:p>/' $licenses/MPL-2.0
  printf '</w:body></w:document>\n'
} > docx/word/document.xml
$im thumbsrc.ppm -strip -define png:exclude-chunks=date,time docx/word/media/image1.png
sed 's/wordprocessingml.document.main/spreadsheetml.sheet.main/; s/word\/document/xl\/workbook/; s/<Default Extension="png"[^>]*>//' \
    'docx/[Content_Types].xml' > 'xlsx/[Content_Types].xml'
sed 's/word\/document/xl\/workbook/' docx/_rels/.rels > xlsx/_rels/.rels
cat > xlsx/xl/workbook.xml <<'EOF'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>
EOF
cat > xlsx/xl/_rels/workbook.xml.rels <<'EOF'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>
EOF
{
  printf '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
  printf '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
  i=1
  while [ $i -le 400 ]; do
    printf '<row r="%d"><c r="A%d"><v>%d</v></c><c r="B%d"><v>%d</v></c></row>' $i $i $((i * 7919 % 10007)) $i $((i * i % 9973))
    i=$((i + 1))
  done
  printf '</sheetData></worksheet>\n'
} > xlsx/xl/worksheets/sheet1.xml

mkdir -p odt/META-INF epub/META-INF epub/OEBPS jar/META-INF jar/org/example
printf 'application/vnd.oasis.opendocument.text' > odt/mimetype
cat > odt/META-INF/manifest.xml <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>
EOF
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n'
  printf '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"><office:body><office:text>'
  sed 's/[<>&]/ /g; s/.*/<text:p>&<\/text:p>/' $licenses/GPL-3
  printf '</office:text></office:body></office:document-content>\n'
} > odt/content.xml
printf 'application/epub+zip' > epub/mimetype
cat > epub/META-INF/container.xml <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>
EOF
cat > epub/OEBPS/content.opf <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">vandrel-carving-sample</dc:identifier><dc:title>Licenses</dc:title><dc:language>en</dc:language></metadata><manifest><item id="c1" href="chapter1.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c1"/></spine></package>
EOF
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Licenses</title></head><body>'
  sed 's/[<>&]/ /g; s/.*/<p>&<\/p>/' $licenses/LGPL-2
  printf '</body></html>\n'
} > epub/OEBPS/chapter1.xhtml
printf 'Manifest-Version: 1.0\nCreated-By: make-images.sh\nMain-Class: org.example.Main\n\n' > jar/META-INF/MANIFEST.MF
cp $licenses/Artistic jar/org/example/LICENSE.txt
cp $licenses/GFDL-1.3 jar/org/example/NOTICE.txt
find . -exec touch -h -t $stamp {} +

rm -f "$here/letter.docx" "$here/sheet.xlsx" "$here/letter.odt" "$here/book.epub" "$here/tool.jar"
(cd docx && zip -q -X -D -9 "$here/letter.docx" '[Content_Types].xml' _rels/.rels word/document.xml \
    word/_rels/document.xml.rels word/media/image1.png)
(cd xlsx && zip -q -X -D -9 "$here/sheet.xlsx" '[Content_Types].xml' _rels/.rels xl/workbook.xml \
    xl/_rels/workbook.xml.rels xl/worksheets/sheet1.xml)
(cd odt && zip -q -X -0 "$here/letter.odt" mimetype && zip -q -X -D -9 "$here/letter.odt" META-INF/manifest.xml content.xml)
(cd epub && zip -q -X -0 "$here/book.epub" mimetype && zip -q -X -D -9 "$here/book.epub" META-INF/container.xml \
    OEBPS/content.opf OEBPS/chapter1.xhtml)
(cd jar && zip -q -X -D -9 "$here/tool.jar" META-INF/MANIFEST.MF org/example/LICENSE.txt org/example/NOTICE.txt)

rm -f "$here/texts.7z" "$here/plain.7z"
(cd plain && 7z a -bd -mx=9 -mmt=1 -mtm=off -mtc=off -mta=off "$here/texts.7z" GPL-2.txt Apache-2.0.txt >/dev/null)
(cd plain && 7z a -bd -mx=5 -mmt=1 -mhc=off -mtm=off -mtc=off -mta=off "$here/plain.7z" GPL-2.txt >/dev/null)

cp $licenses/GPL-3 gpl3.txt && touch -t $stamp gpl3.txt
gzip -n -9 < $licenses/GPL-3 > "$here/text.gz"
gzip -9 -c gpl3.txt > "$here/named.gz"
{ gzip -n -6 < $licenses/Apache-2.0; gzip -n -9 < $licenses/MPL-2.0; } > "$here/twomember.gz"
