"""Writes the test documents of the Ghostscript reader with cairo into the folder given:
an EPS of 200 x 100 points, a PostScript file and a PDF of three pages whose pages differ
in colour, each page carrying shapes and text, so renderings can be compared pixel by pixel;
a PDF whose three pages differ in size (landscape, portrait, A5) and an A4 one; red boxes
on no background, so cairo's bounding boxes are smaller than the page: a PostScript page of
300 x 200 points, three such pages whose boxes move, and an EPS whose page is its box;
PostScript pages of their own sizes (below)."""
import sys

import cairo

folder = sys.argv[1]
COLOURS = [(0.9, 0.1, 0.1), (0.1, 0.6, 0.2), (0.1, 0.2, 0.8)]


def draw(context, width, height, page):
    context.set_source_rgb(1, 1, 1)
    context.paint()
    context.set_source_rgb(*COLOURS[page % 3])
    context.rectangle(10, 10, width / 2, height / 3)
    context.fill()
    context.set_source_rgb(0, 0, 0)
    context.set_line_width(3)
    context.arc(width * 0.7, height * 0.6, min(width, height) / 5, 0, 6.283)
    context.stroke()
    context.select_font_face("DejaVu Sans")
    context.set_font_size(18)
    context.move_to(15, height - 15)
    context.show_text("Page %d" % (page + 1))


eps = cairo.PSSurface(folder + "/cairo.eps", 200, 100)
eps.set_eps(True)
draw(cairo.Context(eps), 200, 100, 0)
eps.finish()

for name, surface in (("cairo.ps", cairo.PSSurface), ("cairo.pdf", cairo.PDFSurface)):
    document = surface(folder + "/" + name, 300, 200)
    context = cairo.Context(document)
    for page in range(3):
        draw(context, 300, 200, page)
        context.show_page()
    document.finish()

mixed = cairo.PDFSurface(folder + "/mixed.pdf", 300, 200)
context = cairo.Context(mixed)
for page, (width, height) in enumerate(((300, 200), (200, 300), (420, 595))):
    mixed.set_size(width, height)
    draw(context, width, height, page)
    context.show_page()
mixed.finish()

a4 = cairo.PDFSurface(folder + "/a4.pdf", 595, 842)
draw(cairo.Context(a4), 595, 842, 1)
a4.finish()

inked = cairo.PSSurface(folder + "/inked.ps", 300, 200)
context = cairo.Context(inked)
context.set_source_rgb(1, 0, 0)
context.rectangle(20, 20, 150, 100)
context.fill()
inked.finish()

inked = cairo.PSSurface(folder + "/inked3.ps", 300, 200)
context = cairo.Context(inked)
for page in range(3):
    context.set_source_rgb(1, 0, 0)
    context.rectangle(20 + 30 * page, 20 + 10 * page, 150, 100)
    context.fill()
    context.show_page()
inked.finish()

inked = cairo.PSSurface(folder + "/inked.eps", 200, 100)
inked.set_eps(True)
context = cairo.Context(inked)
context.set_source_rgb(1, 0, 0)
context.rectangle(20, 20, 150, 60)
context.fill()
inked.finish()

# Pages of their own sizes, each with a red square of 50 x 50 points 10 points from its
# bottom right corner: three sizes, three pages of one size, and two sizes set by the
# pages' setpagedevice alone (the size comments taken out).
for name, sizes in (("sizes.ps", ((300, 200), (200, 300), (400, 400))),
                    ("same3.ps", ((300, 200),) * 3),
                    ("device-sized.ps", ((400, 300), (250, 500)))):
    document = cairo.PSSurface(folder + "/" + name, *sizes[0])
    context = cairo.Context(document)
    for width, height in sizes:
        document.set_size(width, height)
        context.set_source_rgb(1, 0, 0)
        context.rectangle(width - 60, height - 60, 50, 50)
        context.fill()
        context.show_page()
    document.finish()
with open(folder + "/device-sized.ps") as source:
    lines = [line for line in source
             if not line.startswith(("%%DocumentMedia", "%%+", "%%PageMedia", "%%BoundingBox", "%%PageBoundingBox"))]
with open(folder + "/device-sized.ps", "w") as out:
    out.writelines(lines)
