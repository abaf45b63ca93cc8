#!/usr/bin/env python3
"""Writes small flat OpenDocument files into the folder given and has LibreOffice convert
them (with a profile of its own under that folder) into the office formats the device
reads, each with soffice's own PDF of it in pdf/: a three-page text (.fodt -> .odt, .docx), a sheet (.fods -> .xlsx), a two-slide
presentation (.fodp -> .pptx, .odp) and a drawing (.fodg -> .odg); a ten-page text for the
benchmark; and hostile texts: one whose macro runs on open and one with a section linked
to a local file."""
import os
import subprocess
import sys

META = """<office:meta><dc:title>Quarterly Figures</dc:title><dc:subject>Office reading</dc:subject>
<meta:initial-creator>Ada Byron</meta:initial-creator><dc:creator>Ada Byron</dc:creator>
<meta:keyword>alpha</meta:keyword><meta:keyword>beta</meta:keyword></office:meta>"""

NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
      'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
      'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" '
      'xmlns:dc="http://purl.org/dc/elements/1.1/" '
      'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" '
      'xmlns:xlink="http://www.w3.org/1999/xlink" '
      'xmlns:script="urn:oasis:names:tc:opendocument:xmlns:script:1.0" '
      'xmlns:ooo="http://openoffice.org/2004/office" '
      'xmlns:office_ooo="http://openoffice.org/2004/office"')

BREAK_STYLES = """<office:automatic-styles><style:style style:name="Break" style:family="paragraph">
<style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>"""


def text_document(pages, extra_head="", extra_body=""):
    breaks = ' text:style-name="Break"'
    body = "".join(f'<text:p{breaks if i else ""}>Page {i + 1} of the text.</text:p>' for i in range(pages))
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document {NS} office:version="1.3" '
            f'office:mimetype="application/vnd.oasis.opendocument.text">{META}{extra_head}{BREAK_STYLES}'
            f'<office:body><office:text>{body}{extra_body}</office:text></office:body></office:document>\n')


def sheet():
    rows = "".join(
        f'<table:table-row><table:table-cell office:value-type="float" office:value="{r}"><text:p>{r}</text:p>'
        f'</table:table-cell><table:table-cell office:value-type="string"><text:p>row {r}</text:p>'
        f'</table:table-cell></table:table-row>' for r in range(1, 6))
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document {NS} office:version="1.3" '
            f'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">{META}<office:body>'
            f'<office:spreadsheet><table:table table:name="Sheet1">{rows}</table:table></office:spreadsheet>'
            f'</office:body></office:document>\n')


def frame(words):
    return ('<draw:frame svg:x="2cm" svg:y="2cm" svg:width="12cm" svg:height="3cm"><draw:text-box>'
            f'<text:p>{words}</text:p></draw:text-box></draw:frame>')


def presentation(slides):
    pages = "".join(f'<draw:page draw:name="s{i}">{frame(f"Slide {i + 1}")}</draw:page>' for i in range(slides))
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document {NS} office:version="1.3" '
            f'office:mimetype="application/vnd.oasis.opendocument.presentation">{META}<office:body>'
            f'<office:presentation>{pages}</office:presentation></office:body></office:document>\n')


def drawing():
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document {NS} office:version="1.3" '
            f'office:mimetype="application/vnd.oasis.opendocument.graphics">{META}<office:body>'
            f'<office:drawing><draw:page draw:name="p1">{frame("A drawing")}</draw:page></office:drawing>'
            f'</office:body></office:document>\n')


MANIFEST = """<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">
<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>
<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
{extra}</manifest:manifest>
"""


def zipped_text(path, content, files):
    """An .odt package written directly, so LibreOffice's own save cannot drop the macro
    or make the link relative."""
    import zipfile
    extra = "".join(f'<manifest:file-entry manifest:full-path="{name}" manifest:media-type="text/xml"/>\n'
                    for name in files)
    with zipfile.ZipFile(path, "w") as odt:
        odt.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
        odt.writestr("META-INF/manifest.xml", MANIFEST.format(extra=extra), zipfile.ZIP_DEFLATED)
        odt.writestr("content.xml", content, zipfile.ZIP_DEFLATED)
        for name, text in files.items():
            odt.writestr(name, text, zipfile.ZIP_DEFLATED)


def macro_text(path, marker):
    # A Basic macro bound to the document's open event that writes a marker file.
    events = ('<office:scripts><office:event-listeners><script:event-listener script:language="ooo:script" '
              'script:event-name="dom:load" xlink:href="vnd.sun.star.script:Standard.Module1.OnOpen'
              '?language=Basic&amp;location=document"/></office:event-listeners></office:scripts>')
    lib = "http://openoffice.org/2000/library"
    files = {
        "Basic/script-lc.xml": f'<?xml version="1.0" encoding="UTF-8"?>\n<library:libraries xmlns:library="{lib}" '
                               'xmlns:xlink="http://www.w3.org/1999/xlink"><library:library library:name="Standard" '
                               'library:link="false"/></library:libraries>\n',
        "Basic/Standard/script-lb.xml": f'<?xml version="1.0" encoding="UTF-8"?>\n<library:library '
                                        f'xmlns:library="{lib}" library:name="Standard" library:readonly="false" '
                                        'library:passwordprotected="false"><library:element library:name="Module1"/>'
                                        '</library:library>\n',
        "Basic/Standard/Module1.xml": '<?xml version="1.0" encoding="UTF-8"?>\n<script:module '
                                      'xmlns:script="http://openoffice.org/2000/script" script:name="Module1" '
                                      'script:language="StarBasic">Sub OnOpen\n  Open "' + marker +
                                      '" For Output As #1\n  Print #1, "ran"\n  Close #1\nEnd Sub\n'
                                      '</script:module>\n',
    }
    zipped_text(path, text_document(1, extra_head=events), files)


def linked_text(path, secret):
    section = (f'<text:section text:name="Linked"><text:section-source xlink:href="file://{secret}" '
               'xlink:type="simple" text:filter-name="Text"/><text:p/></text:section>')
    zipped_text(path, text_document(1, extra_body=section), {})


def main():
    folder = os.path.abspath(sys.argv[1])
    os.makedirs(folder, exist_ok=True)
    secret = os.path.join(folder, "secret.txt")
    with open(secret, "w") as out:
        out.write("TOPSECRETWORDS\n")
    sources = {
        "three.fodt": text_document(3),
        "ten.fodt": text_document(10),
        "sheet.fods": sheet(),
        "slides.fodp": presentation(2),
        "drawing.fodg": drawing(),
    }
    for name, text in sources.items():
        with open(os.path.join(folder, name), "w") as out:
            out.write(text)
    macro_text(os.path.join(folder, "macro.odt"), os.path.join(folder, "macro-ran.txt"))
    linked_text(os.path.join(folder, "linked.odt"), secret)
    profile = "file://" + os.path.join(folder, "lo-profile")
    conversions = [("docx", ["three.fodt"]), ("odt", ["three.fodt", "ten.fodt"]),
                   ("xlsx", ["sheet.fods"]), ("pptx", ["slides.fodp"]), ("odp", ["slides.fodp"]),
                   ("odg", ["drawing.fodg"])]
    for target, names in conversions:
        subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore",
                        "--convert-to", target, "--outdir", folder] + [os.path.join(folder, n) for n in names],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    # soffice's own PDF of every made document, the reference the reads are compared with.
    made = ["three.docx", "three.odt", "sheet.xlsx", "slides.pptx", "slides.odp", "drawing.odg", "ten.odt"]
    subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore", "--convert-to", "pdf",
                    "--outdir", os.path.join(folder, "pdf")] + [os.path.join(folder, n) for n in made],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


if __name__ == "__main__":
    main()
