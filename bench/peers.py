"""Every row of the peer table in one run: for each piece of work our whole process (the
command-line runner, or the server for the round trip) against the named peer's whole process,
run in turns round after round (whole_process.rounds), printed as the median of the rounds'
ratios (ours / peer, below 1 is faster), their range, and the peak resident memory of each.
Run through bench/peers.sh, which makes the properties and checks the tools. With
VELUMI_PEERS_ROWS set, only the rows whose title holds that text are timed (the inputs of the
others are still made)."""
import glob
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import whole_process

work, build, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
options = sys.argv[4:]
renderhost = os.path.join(build, "bin", "renderhost")
rgb = "/usr/share/color/icc/sRGB.icc"
cmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc"
rows = []
only = os.environ.get("VELUMI_PEERS_ROWS", "")


def path(name):
    return os.path.join(work, name)


def script(name, text):
    with open(path(name + ".dct"), "w") as f:
        f.write(text)
    return [renderhost, "-scriv"] + options + ["-wd", work, path(name + ".dct")]


def shell(command):
    subprocess.run(command, shell=True, check=True, cwd=work, stdout=subprocess.DEVNULL)


def row(title, tools, ours, peers, target, before=None, envs=None):
    """Times the commands in turns and prints a line per peer."""
    if only not in title:
        return
    times, peaks = whole_process.rounds(tools, runs, work, before, envs)
    for peer in peers:
        ratios = [a / b for a, b in zip(times[ours], times[peer])]
        line = "%-44s %-24s %5.2f (%.2f-%.2f)  ours %6.3f s %6.0f MiB  peer %6.3f s %6.0f MiB  peak x%.1f  target %s" % (
            title, peer, statistics.median(ratios), min(ratios), max(ratios), statistics.median(times[ours]),
            peaks[ours], statistics.median(times[peer]), peaks[peer], peaks[ours] / max(peaks[peer], 0.1), target)
        rows.append(line)
        print(line, flush=True)


def load_line():
    return "load average %.1f %.1f %.1f, %d cores" % (os.getloadavg() + (os.cpu_count(),))


print("start:", load_line(), flush=True)

# 1. The runner's start with an empty script.
row("runner start, empty script", {
    "ours": script("empty", ""),
    "python3 -c pass": ["/usr/bin/python3", "-c", "pass"],
}, "ours", ["python3 -c pass"], "<= 1.0")

# 2. sRGB to CMYK of a 24 MP JPEG, saved at quality 85.
def photo(name):
    """A photograph-like 6000 x 4000 picture: smooth gradients under fine noise."""
    shell("convert -size 6000x4000 gradient:'#2060c0-#f0c040' \\( -size 6000x4000 xc:gray50 +noise Gaussian \\) "
          "-compose blend -define compose:args=25 -composite -quality 85 " + name)


photo("photo.jpg")
row("sRGB -> CMYK 24 MP JPEG, Q85", {
    "ours": script("cmyk", "var m = new Media();\nm.load({name: 'photo.jpg'});\n"
                   "m.colorCorrect({SourceProfile: 'sRGB.icc', DestProfile: 'ghostscript/default_cmyk.icc'});\n"
                   "m.save({name: 'ours-cmyk.jpg', type: 'jpeg', Quality: 85});\n"),
    "jpgicc": ["jpgicc", "-c", "2", "-q", "85", "-i", rgb, "-o", cmyk, "photo.jpg", "jpgicc.jpg"],
    "vips icc_transform": ["vips", "icc_transform", "photo.jpg", "vips-cmyk.jpg[Q=85]", cmyk, "--input-profile", rgb,
                           "--intent", "perceptual"],
}, "ours", ["jpgicc", "vips icc_transform"], "<= 1.0 / <= 0.8, peak <= 1.5x vips")

# 3. An EPS page at 150 dpi and a 20-page PDF, against gs with the arguments the read gives it.
import cairo  # noqa: E402

eps = cairo.PSSurface(path("page.eps"), 612, 792)
eps.set_eps(True)
pdf = cairo.PDFSurface(path("doc.pdf"), 612, 792)
for surface, pages in ((eps, 1), (pdf, 20)):
    context = cairo.Context(surface)
    for page in range(pages):
        gradient = cairo.LinearGradient(0, 0, 612, 792)
        gradient.add_color_stop_rgb(0, 1, 1, 1)
        gradient.add_color_stop_rgb(1, 0.6, 0.7, 0.9)
        context.set_source(gradient)
        context.paint()
        context.set_source_rgb(0.1, 0.1, 0.1)
        context.select_font_face("DejaVu Sans")
        context.set_font_size(11)
        for line in range(50):
            context.move_to(50, 60 + line * 14)
            context.show_text("Page %d, line %d: the quick brown fox jumps over the lazy dog" % (page + 1, line + 1))
        context.set_source_rgb(0.8, 0.2, 0.1)
        context.arc(450, 650, 80, 0, 6.283)
        context.fill()
        context.show_page()
    surface.finish()
os.makedirs(path("gs-pages"), exist_ok=True)
gs_common = ["gs", "-dSAFER", "-q", "-dBATCH", "-dUseCIEColor", "-sDEVICE=ppmraw", "-dNOPAUSE", "-dTextAlphaBits=4",
             "-dGraphicsAlphaBits=4"]
row("EPS page at 150 dpi", {
    "ours": script("eps", "var m = new Media();\nm.load({name: 'page.eps', Dpi: 150});\n"),
    "gs": gs_common + ["-g1275x1650", "-r150x150", "-sOutputFile=gs-pages/e%d.ppm", "page.eps", "-c", "quit"],
}, "ours", ["gs"], "<= 1.1, peak <= 2")
row("20-page PDF at 150 dpi", {
    "ours": script("pdf", "var m = new Media();\nm.load({name: 'doc.pdf', Dpi: 150});\n"),
    "gs": gs_common + ["-r150x150", "-dFirstPage=1", "-dLastPage=20", "-sOutputFile=gs-pages/p%d.ppm", "doc.pdf",
                       "-c", "quit"],
}, "ours", ["gs"], "<= 1.05, peak <= 2")

# 4. A PDF of 20 JPEG pages.
for n in range(1, 21):
    shell("convert -size 2000x1500 plasma:fractal -seed %d -quality 85 scan-%d.jpg" % (n, n))
adds = "".join("pdf.frameAdd(Name: 'scan-%d.jpg');\n" % n for n in range(2, 21))
row("PDF of 20 JPEG pages", {
    "ours": script("jpegs", "var pdf = new Media();\npdf.load({name: 'scan-1.jpg'});\n" + adds +
                   "pdf.save({name: 'ours-scans.pdf', JPEGCompression: true});\n"),
    "img2pdf": ["img2pdf"] + ["scan-%d.jpg" % n for n in range(1, 21)] + ["-o", "img2pdf.pdf"],
}, "ours", ["img2pdf"], "<= 1.0")

# 5. Through an http mount against curl: 100 small files and one of 200 MB from nginx on loopback.
os.makedirs(path("www"), exist_ok=True)
for folder in ("logs", "body", "media", "tmp"):
    os.makedirs(path(folder), exist_ok=True)
with open(path("www/big.bin"), "wb") as f:
    f.write(os.urandom(200 * 1000 * 1000))
for n in range(100):
    with open(path("www/s%d.bin" % n), "wb") as f:
        f.write(os.urandom(20000))
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
with open(path("nginx.conf"), "w") as f:
    f.write("daemon off; master_process off; worker_processes 1; pid %s/nginx.pid; error_log %s/logs/error.log;\n"
            "events { worker_connections 256; }\n"
            "http { access_log off; client_body_temp_path %s/body; proxy_temp_path %s/body;\n"
            "  fastcgi_temp_path %s/body; uwsgi_temp_path %s/body; scgi_temp_path %s/body;\n"
            "  server { listen 127.0.0.1:%d; root %s/www; } }\n" % ((work,) * 7 + (port, work)))
nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", path("nginx.conf")])
try:
    url = "http://127.0.0.1:%d" % port
    for _ in range(100):
        if subprocess.run(["curl", "-s", "-o", "/dev/null", url + "/s0.bin"]).returncode == 0:
            break
        time.sleep(0.1)
    remote = options[:]
    props = remote[remote.index("-propdir") + 1] if "-propdir" in remote else None
    with open(os.path.join(props, "local.properties"), "a") as f:
        f.write("\nfilesystem.farshare.http.AllowedHosts=127.0.0.1\nfilesystem.farshare.http.RefreshInterval=3600\n")
    cache = path("data")

    # Each run of either side starts with nothing of its last one: our cache, curl's output
    # files. What the last run left is moved aside untimed and removed after the rows, the
    # same for both: a file written over (truncated, its blocks freed inside the timing) or a
    # folder made again while ext4 still holds inodes freed moments ago costs what a fresh
    # file does not.
    spent = path("spent-runs")
    os.makedirs(spent, exist_ok=True)

    def fresh_start(name):
        left = [cache] if name == "ours" else glob.glob(path("curl-*.bin"))
        left = [p for p in left if os.path.exists(p)]
        if left:
            aside = os.path.join(spent, str(len(os.listdir(spent))))
            os.makedirs(aside)
            for p in left:
                os.rename(p, os.path.join(aside, os.path.basename(p)))

    small = "".join('new File("%s/s%d.bin").exists();\n' % (url, n) for n in range(100))
    with open(path("urls.txt"), "w") as f:
        for n in range(100):
            f.write('url = "%s/s%d.bin"\noutput = "curl-s%d.bin"\n' % (url, n, n))
    env = dict(os.environ, XDG_DATA_HOME=cache)
    row("100 small files through an http mount", {
        "ours": script("small", small),
        "curl": ["curl", "-s", "-K", "urls.txt"],
    }, "ours", ["curl"], "<= 1.2", before=fresh_start, envs={"ours": env})
    row("one 200 MB file through an http mount", {
        "ours": script("big", 'new File("%s/big.bin").exists();\n' % url),
        "curl": ["curl", "-s", "-o", "curl-big.bin", url + "/big.bin"],
    }, "ours", ["curl"], "<= 1.0", before=fresh_start, envs={"ours": env})
finally:
    nginx.send_signal(signal.SIGTERM)
    nginx.wait()
    for name in [path("www/big.bin")] + glob.glob(path("curl-*.bin")):
        if os.path.exists(name):
            os.remove(name)
    subprocess.run(["rm", "-rf", cache, spent])

# 6. The text of a 300-page PDF.
text = cairo.PDFSurface(path("big.pdf"), 612, 792)
context = cairo.Context(text)
context.select_font_face("DejaVu Sans")
context.set_font_size(10)
for page in range(300):
    for line in range(40):
        context.move_to(40, 40 + line * 18)
        context.show_text("Page %d line %d: the quick brown fox jumps over the lazy dog %d" % (page, line, line * page))
    context.show_page()
text.finish()
row("text of a 300-page PDF", {
    "ours": script("text", "var g = new Gleaner('big.pdf');\nvar text = g.getEntireText();\n"),
    "pdftotext": ["pdftotext", "big.pdf", "pdftotext.txt"],
}, "ours", ["pdftotext"], "<= 1.2")

# 7. A 24 MP PNG loaded and saved. Our save's defaults are libpng's: zlib level 6, every
# filter tried on each row (adaptive), not interlaced, 8 bits a sample; vips is given the same
# (its own defaults differ: no filter). An 8-bit photo is the same work on both sides; a 16-bit
# one (the gradient ImageMagick makes) loads as 8 bits a sample here, and vips brings it to 8
# bits with colourspace srgb (its bitdepth=8 clips the 16-bit samples instead of scaling them).
# The sizes of the outputs are printed beside the row.
def png_row(title, source, peer, operation):
    """operation: vips' arguments before the input and after the output."""
    ours_out, vips_out = "ours-" + source, "vips-" + source
    row(title, {
        "ours": script("png", "var m = new Media();\nm.load({name: '%s'});\n"
                       "m.save({name: '%s', type: 'png'});\n" % (source, ours_out)),
        peer: ["vips", operation[0], source, vips_out + "[compression=6,filter=all]"] + operation[1:],
    }, "ours", [peer], "<= 1.0, peak <= 1.3")
    if os.path.exists(path(ours_out)):  # a row left out has no outputs
        print("%-44s output bytes: ours %d, vips %d" % ("", os.path.getsize(path(ours_out)),
                                                        os.path.getsize(path(vips_out))), flush=True)
    for name in (source, ours_out, vips_out):
        if os.path.exists(path(name)):
            os.remove(path(name))


photo("PNG24:photo8.png")
png_row("PNG 24 MP load + save, 8-bit photo", "photo8.png", "vips copy", ["copy"])
photo("photo16.png")
png_row("PNG 24 MP load + save, 16-bit photo", "photo16.png", "vips colourspace srgb", ["colourspace", "srgb"])
for name in ("photo.jpg", "ours-cmyk.jpg", "jpgicc.jpg", "vips-cmyk.jpg"):
    if os.path.exists(path(name)):
        os.remove(path(name))

# 8. The round trip of a trivial request over one connection (rhclient -n 500), against a
# Python echo reached through one relay (client -> relay -> worker), as the server's worker is.
rhclient = os.path.join(build, "bin", "rhclient")
install = os.path.dirname(build)
os.makedirs(path("scripts"), exist_ok=True)
with open(path("scripts/line.dct"), "w") as f:
    f.write('resp.writeLine("x");\n')
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
os.makedirs(path("server-props"), exist_ok=True)
with open(path("server-props/local.properties"), "w") as f:
    f.write("MediaSocketPort=%d\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=+3\n"
            "ExternalDevicePath=%s/Devices\nSysPath=%s/Sys\nScriptsPath=%s/scripts\nMediaPath=%s/media\n"
            "OutputPath=%s/out\nLogLevel=error\n" % (port, install, install, work, work, work))
server = subprocess.Popen([renderhost, "-p", path("server-props")], stdout=subprocess.DEVNULL)


def peak_of_tree(root):
    """The peak resident memory (MiB) of root and its children, from /proc."""
    pids = [root]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == root:
                        pids.append(int(entry))
            except OSError:
                pass
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


try:
    for _ in range(600):
        if subprocess.run([rhclient, "-P", str(port), "ping"], capture_output=True).returncode == 0:
            break
        time.sleep(0.05)
    time.sleep(1.0)
    ours_ms = []
    for _ in range(runs):
        done = subprocess.run([rhclient, "-P", str(port), "-n", "500", "-w", "50", "/rhost/line.dct?nc=1"],
                              capture_output=True, text=True)
        ours_ms.append(float(done.stderr.split("median_ms")[1].split()[0]))
    server_peak = peak_of_tree(server.pid)
finally:
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=60)

# The peer: a worker process echoing lines, a relay process passing each line on, timed from a
# client like rhclient's (the median of 500 after 50 warm-up), all three Python.
echo = r'''
import socket, sys, os, time, statistics
def serve(listener, handle):
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = conn.makefile("rwb", buffering=0)
    handle(f)
worker = socket.socket(); worker.bind(("127.0.0.1", 0)); worker.listen(1)
relay = socket.socket(); relay.bind(("127.0.0.1", 0)); relay.listen(1)
if os.fork() == 0:
    def answer(f):
        for line in iter(f.readline, b""):
            f.write(b"x\n")
    serve(worker, answer); os._exit(0)
if os.fork() == 0:
    up = socket.create_connection(worker.getsockname()); up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    u = up.makefile("rwb", buffering=0)
    def forward(f):
        for line in iter(f.readline, b""):
            u.write(line); f.write(u.readline())
    serve(relay, forward); os._exit(0)
c = socket.create_connection(relay.getsockname()); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = c.makefile("rwb", buffering=0)
times = []
for i in range(550):
    t = time.perf_counter(); f.write(b"GET /line\n"); f.readline(); times.append(time.perf_counter() - t)
f.close(); c.close()  # the relay and the worker see the end and leave
os.wait(); os.wait()
print(statistics.median(times[50:]) * 1000)
'''
peer_ms = [float(subprocess.run(["/usr/bin/python3", "-c", echo], capture_output=True, text=True, check=True,
                               timeout=300).stdout) for _ in range(runs)]
echo_peak = whole_process.peak(["/usr/bin/python3", "-c", echo], work)
ratios = [a / b for a, b in zip(ours_ms, peer_ms)]
line = "%-44s %-24s %5.2f (%.2f-%.2f)  ours %6.3f ms %5.0f MiB (server and workers)  peer %6.3f ms %5.0f MiB  target %s" % (
    "trivial request round trip", "two-hop Python echo", statistics.median(ratios), min(ratios), max(ratios),
    statistics.median(ours_ms), server_peak, statistics.median(peer_ms), echo_peak, "<= 0.5 ms quiet")
rows.append(line)
print(line, flush=True)

print("end:", load_line())
