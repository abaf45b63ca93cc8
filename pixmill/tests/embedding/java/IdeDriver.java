import com.ostrand.ide.engine.Ductus;
import com.ostrand.ide.engine.Media;
import com.ostrand.ide.engine.MediaInfo;
import com.ostrand.ide.engine.Variable;
import com.ostrand.pipe.PiffStrm;

import java.awt.Color;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * A Java IDE as the engine meets it: runs and debugs request scripts, reads their images
 * and virtual files. Checks that need no outside tool are made here ("FAILED: ..." and exit
 * status 1); what the tools check is written to OUT for the test script.
 *
 * Usage: IdeDriver main|nocms|server LIBRARY ROOT
 */
public class IdeDriver {
    static final List<String> failures = new ArrayList<>();
    static PrintWriter results;
    static Path out;

    static void check(boolean condition, String what) {
        if (!condition) {
            failures.add(what);
            System.out.println("FAILED: " + what);
        }
    }

    static void result(String key, Object value) {
        results.println(key + "\t" + value);
    }

    static void dumpInts(String name, int[] values) throws IOException {
        ByteBuffer bytes = ByteBuffer.allocate(values.length * 4).order(ByteOrder.LITTLE_ENDIAN);
        bytes.asIntBuffer().put(values);
        Files.write(out.resolve(name), bytes.array());
    }

    /** An IDE that checks the paused script at the statement it is told. */
    static class CheckingIde extends Ductus {
        final List<String> stops = new ArrayList<>();
        final List<String> prints = new ArrayList<>();
        long lastContext;
        boolean checked;

        @Override
        public int scriptDebug(long context, String where) {
            stops.add(where);
            lastContext = context;
            if (where.endsWith("dbg.dct;4") && !checked) {
                checked = true;
                inspect(context);
            }
            return 0;
        }

        @Override
        public void scriptPrint(String text) {
            prints.add(text);
        }

        void inspect(long cx) {
            // The system script that runs the request shows no frame.
            check(getStackTraceDepth(cx) == 2, "stack depth " + getStackTraceDepth(cx));
            String[] trace = getStackTrace(cx);
            check(trace != null && Arrays.asList(trace).equals(Arrays.asList("global", "f(1.000000,\"x\");dbg.dct;4")),
                  "stack trace " + Arrays.toString(trace));
            Variable[] locals = getLocalVariables(cx, 0);
            List<String> names = new ArrayList<>();
            long media = 0;
            for (Variable v : locals == null ? new Variable[0] : locals) {
                names.add(v.name);
                if (v.name.equals("count"))
                    check(v.kind == 3 && v.value.equals("5.000000") && v.hasValue, "count " + v.value);
                if (v.name.equals("label"))
                    check(v.kind == 5 && v.value.equals("x") && v.hasValue, "label " + v.value);
                if (v.name.equals("m")) {
                    check(v.kind == 11 && !v.hasValue && v.media != 0, "m is a Media");
                    media = v.media;
                }
            }
            check(names.subList(0, Math.min(6, names.size())).equals(
                      Arrays.asList("a", "b", "count", "label", "flag", "m")), "locals " + names);
            check(Media.getWidth(media, 0) == 7 && Media.getHeight(media, 0) == 5, "the script's image");
            check(Media.scriptObject(media), "the script owns m");
            Media.free(media);
            Variable[] globals = getLocalVariables(cx, -1);
            List<String> globalNames = new ArrayList<>();
            for (Variable v : globals == null ? new Variable[0] : globals)
                globalNames.add(v.name);
            check(globalNames.contains("g1") && globalNames.contains("o"), "globals " + globalNames);
            Variable q = getVariable(cx, 0, "o.p.q");
            check(q != null && q.name.equals("o.p.q") && q.value.equals("7.000000"), "o.p.q");
            check(getVariable(cx, 0, "o.nothing") == null, "missing member");
            check(setVariable(cx, new Variable(3, "count", "0x10", true, 0), 0) == 0, "set count");
            check(setVariable(cx, new Variable(5, "label", "changed\uD83D\uDE00", true, 0), 0) == 0, "set label");
            check(setVariable(cx, new Variable(2, "flag", "FALSE", true, 0), 0) == 0, "set flag");
            check(setVariable(cx, new Variable(2, "o.p.q", "8", true, 0), 0) == 0, "set o.p.q");
            check(setVariable(cx, new Variable(10, "o", "1", true, 0), 0) == -1, "set object refused");
            check(setVariable(cx, new Variable(3, null, "1", true, 0), 0) == -1, "null name");
            check(setVariable(cx, new Variable(3, "count", null, true, 0), 0) == -1, "null value");
            check(setVariable(cx, new Variable(3, "nothing", "1", true, 0), 0) == -1, "unknown name");
            // Made-up contexts and frames get the none answers.
            check(getStackTrace(cx + 8) == null && getStackTraceDepth(cx + 8) == -1, "made-up context stack");
            check(getLocalVariables(cx ^ 0x5a5a, 0) == null && getLocalVariables(cx, 99) == null, "made-up locals");
            check(getVariable(0, 0, "count") == null && getVariable(cx, 0, null) == null, "null context or path");
            check(setVariable(0, new Variable(3, "count", "1", true, 0), 0) == -1, "null context set");
            check(setVariable(cx, null, 0) == -1, "null variable");
            String nested = execute("/rhost/ok.dct?nc=1");
            check(nested.startsWith(";-1;"), "execute inside the callback refused: " + nested);
        }
    }

    /** Records the stack at each stop of trace.dct and the file it includes. */
    static class TracingIde extends Ductus {
        final List<String> stops = new ArrayList<>();
        final List<String> traces = new ArrayList<>();

        @Override
        public int scriptDebug(long context, String where) {
            stops.add(where);
            int depth = getStackTraceDepth(context);
            // A watchdog's query between two statements has no paused stack: not a stop to trace.
            if (depth != -1)
                traces.add(where + " " + depth + " " + Arrays.toString(getStackTrace(context)));
            if (where.equals("scripts:/trace.dct;2"))
                check(getLocalVariables(context, 2) == null && getVariable(context, 2, "a") == null, "no third frame");
            return 0;
        }
    }

    /** Stops at the script's first statement of its own. */
    static class StoppingIde extends Ductus {
        final List<String> prints = new ArrayList<>();

        @Override
        public int scriptDebug(long context, String where) {
            return where.contains("dbg.dct;") ? 1 : 0;
        }

        @Override
        public void scriptPrint(String text) {
            prints.add(text);
        }
    }

    /** Callbacks that throw: the engine describes and clears, the run goes on. */
    static class ThrowingIde extends Ductus {
        @Override
        public int scriptDebug(long context, String where) {
            throw new IllegalStateException("debug callback refuses");
        }

        @Override
        public void scriptPrint(String text) {
            throw new IllegalStateException("print callback refuses");
        }
    }

    static void debugRuns() {
        CheckingIde ide = new CheckingIde();
        String answer = ide.execute("/rhost/dbg.dct?nc=1");
        check(answer.endsWith(";0;"), "debugged run: " + answer);
        check(ide.checked, "stopped at line 4");
        check(ide.prints.equals(Arrays.asList("first 5 x true", "second 16 changed\uD83D\uDE00 false 8")), "prints " + ide.prints);
        List<String> own = new ArrayList<>();
        for (String stop : ide.stops) {
            // Neither the prelude, the system script nor the engine's own code stops.
            check(stop.startsWith("scripts:/dbg.dct;"), "a stop outside the script: " + stop);
            String line = stop.substring(stop.lastIndexOf(';') + 1);
            // A line of several statements is asked once for each.
            if (stop.contains("dbg.dct;") && (own.isEmpty() || !own.get(own.size() - 1).equals(line)))
                own.add(line);
        }
        check(own.size() >= 5 && own.subList(0, 5).equals(Arrays.asList("7", "8", "2", "3", "4")), "stops " + own);
        // Outside the callback the context of the run is stale.
        check(ide.getStackTrace(ide.lastContext) == null && ide.getLocalVariables(ide.lastContext, 0) == null,
              "stale context");

        // A script stopped in f(1), called from its global code, and in the file it includes.
        TracingIde tracing = new TracingIde();
        check(tracing.execute("/rhost/trace.dct?nc=1").endsWith(";0;"), "traced run");
        check(tracing.traces.equals(Arrays.asList(
                  "scripts:/trace.dct;6 1 [global]",
                  "scripts:/trace.dct;2 2 [global, f(1.000000);trace.dct;2]",
                  "scripts:/twice.dct;2 3 [global, f(1.000000);trace.dct;2, twice(1.000000);twice.dct;2]",
                  "scripts:/trace.dct;3 2 [global, f(1.000000);trace.dct;3]")),
              "traces " + tracing.traces);
        for (String stop : tracing.stops)
            check(stop.matches("scripts:/(trace|twice)\\.dct;\\d+"), "a stop outside trace.dct and its include: " + stop);

        StoppingIde stopping = new StoppingIde();
        String stopped = stopping.execute("/rhost/dbg.dct?nc=1");
        check(stopped.equals(";-1;The debugger stopped the script"), "stopped run: " + stopped);
        check(stopping.prints.isEmpty(), "nothing printed after the stop");

        ThrowingIde throwing = new ThrowingIde();
        String thrown = throwing.execute("/rhost/dbg.dct?nc=1");
        check(thrown.endsWith(";0;"), "throwing callbacks: " + thrown);

        Ductus plain = new Ductus();
        String ok = plain.execute("/rhost/ok.dct?nc=1");
        check(ok.endsWith(";0;") && ok.length() > 4, "ok run: " + ok);
        String path = ok.substring(0, ok.indexOf(';'));
        check(Files.exists(Paths.get(path)) || Files.exists(Paths.get(plain.convertPath(path))), "result file " + path);
        String failed = plain.execute("/rhost/fail.dct?nc=1");
        String[] parts = failed.split(";", 3);
        check(parts.length == 3 && parts[0].isEmpty() && !parts[1].equals("0") && parts[2].contains("refused on purpose"),
              "failed run: " + failed);
        result("failed", failed);
        check(plain.execute(null).isEmpty(), "null request");
    }

    static long load(String name) {
        long h = Media.runScript(0, "load( name='read:/" + name + "' )");
        check(h != 0 && Media.getErrorCode(h) == 0, "load " + name + ": " + Media.getErrorString(h));
        return h;
    }

    static void mediaChecks() throws IOException {
        for (String name : new String[] {"rgb.png", "rgba.png"}) {
            long h = load(name);
            int w = Media.getWidth(h, 0), hh = Media.getHeight(h, 0);
            int[] pixels = new int[w * hh];
            check(Media.getMediaData(h, 0, pixels) == 0, "pixels of " + name);
            dumpInts(name + ".ints", pixels);
            Color c = Media.getColor(h, 0, 2, 1);
            result("color " + name, c == null ? "null" : c.getRed() + "," + c.getGreen() + "," + c.getBlue() + "," + c.getAlpha());
            int[] shortArray = new int[w * hh - 1];
            Arrays.fill(shortArray, 0x5a5a5a5a);
            check(Media.getMediaData(h, 0, shortArray) == -1, "short int[] refused");
            check(Arrays.stream(shortArray).allMatch(v -> v == 0x5a5a5a5a), "short int[] untouched");
            check(Media.getMediaData(h, 0, new byte[1 << 12]) == -1, "byte[] of an RGB image refused");
            check(Media.getMediaData(h, 1, pixels) == -1 && Media.getWidth(h, -1) == -1, "no such layer");
            MediaInfo info = new MediaInfo();
            info.colorTableSize = -7;
            check(Media.getInfo(h, info, 0), "info of " + name);
            result("info " + name, info.rasterType + "," + info.width + "," + info.height + "," + info.rowBytes + ","
                       + info.bitsPerPixel + "," + info.colorTableSize);
            check(Media.getMediaType(h) == 2 || Media.getMediaType(h) == 1, "media type " + Media.getMediaType(h));
            check(Media.getLayerCount(h) >= 1 && Media.isVisible(h, 0) && Media.getOpacity(h, 0) == 255, "layer basics");
            check(Media.getXResolution(h, 0) > 0 && Media.getBlend(h, 0) != null, "resolution and blend");
            check(Media.getLayerName(h, 0) != null && Media.getLayerName(h, 5) == null, "layer names");
            long icon = Media.getIcon(h, 0, 4, 4);
            check(icon != 0 && Media.getErrorCode(icon) == 0, "icon of " + name);
            result("icon " + name, Media.getWidth(icon, 0) + "x" + Media.getHeight(icon, 0));
            check(Media.getChangeCount(icon) == -1 && !Media.scriptObject(icon), "icon is the IDE's");
            long copy = Media.clone(h);
            check(copy != 0 && copy != h && !Media.mediaDifferent(h, h) && Media.mediaDifferent(h, copy), "clone");
            check(Media.makeSourceString(h).startsWith("source=0x"), "source string");
            Media.free(copy);
            Media.free(icon);
            Media.free(h);
            check(Media.getWidth(h, 0) == -1, "freed handle");
            Media.free(h);
        }
        long pal = load("pal.png");
        MediaInfo info = new MediaInfo();
        check(Media.getInfo(pal, info, 0), "info of pal.png");
        result("info pal.png", info.rasterType + "," + info.width + "," + info.height + "," + info.rowBytes + ","
                   + info.bitsPerPixel + "," + info.colorTableSize);
        int[] palette = new int[info.colorTableSize];
        check(Media.getMediaData(pal, 0, palette) == 0, "palette of pal.png");
        dumpInts("pal.png.palette", palette);
        check(Media.getMediaData(pal, 0, new int[info.colorTableSize - 1]) == -1, "short palette array refused");
        byte[] indices = new byte[info.rowBytes * info.height];
        check(Media.getMediaData(pal, 0, indices) == 0, "indices of pal.png");
        Files.write(out.resolve("pal.png.indices"), indices);
        byte[] shortBytes = new byte[indices.length - 1];
        check(Media.getMediaData(pal, 0, shortBytes) == -1, "short byte[] refused");
        Color c = Media.getColor(pal, 0, 1, 1);
        result("color pal.png", c.getRed() + "," + c.getGreen() + "," + c.getBlue() + "," + c.getAlpha());
        Media.free(pal);

        long cmyk = load("cmyk.jpg");
        int[] pixels = new int[Media.getWidth(cmyk, 0) * Media.getHeight(cmyk, 0)];
        int code = Media.getMediaData(cmyk, 0, pixels);
        result("cmyk code", code);
        dumpInts("cmyk.jpg.ints", pixels);
        Media.free(cmyk);

        check(Media.extensionToFileType(".JPG").equals("JPEG") && Media.extensionToFileType(".none").isEmpty()
                  && Media.extensionToFileType(null).isEmpty(), "extension to file type");
        // Made-up handles.
        long madeUp = 0x7fff12345670L;
        check(Media.getWidth(madeUp, 0) == -1 && Media.getMediaType(madeUp) == -1 && Media.getColor(madeUp, 0, 0, 0) == null,
              "made-up handle reads");
        check(Media.getLayerCount(madeUp) == 0 && Media.getLayerCount(0) == 0 && Media.clone(madeUp) == 0,
              "made-up handle counts");
        check(Media.runScript(madeUp, "load( name='read:/rgb.png' )") == 0, "made-up handle runs nothing");
        check(Media.getMediaData(madeUp, 0, new int[4]) == -1 && Media.getMediaData(0, 0, (int[]) null) == -1, "no data");
        check(!Media.getInfo(madeUp, new MediaInfo(), 0) && !Media.getInfo(0, null, 0), "no info");
        check(Media.getErrorString(0) == null && Media.makeSourceString(madeUp) == null, "no texts");
        check(!Media.isVisible(madeUp, 0) && Media.getIcon(madeUp, 0, 4, 4) == 0, "no visibility or icon");
        Media.free(madeUp);
        long empty = Media.runScript(0, null);
        check(empty != 0, "an empty command line still makes a handle");
        Media.free(empty);
    }

    static void cmykWithoutDevice() throws IOException {
        long cmyk = load("cmyk.jpg");
        int[] pixels = new int[Media.getWidth(cmyk, 0) * Media.getHeight(cmyk, 0)];
        Arrays.fill(pixels, 0x11223344);
        check(Media.getMediaData(cmyk, 0, pixels) == 54, "CMYK without the colour device answers 54");
        check(Arrays.stream(pixels).allMatch(v -> v == 0x11223344), "nothing written");
        Media.free(cmyk);
    }

    static void streamChecks(Ductus engine) throws IOException {
        byte[] data = new byte[10];
        for (int i = 0; i < data.length; i++)
            data[i] = (byte) (0xf0 + i);
        PiffStrm stream = new PiffStrm();
        check(stream.Open("write:/piff-out.bin", "w") == 0 && stream.stream > 0, "open for writing");
        check(stream.Write(data, 4, 3) == 2, "whole items inside the array only");
        check(stream.Write(data, 1, 10) == 10, "bytes");
        check(stream.Write(data, -1, 3) == 0 && stream.Write(data, 2, -1) == 0 && stream.Write(null, 1, 1) == 0,
              "negative sizes and null arrays write nothing");
        check(stream.Write(data, 0x40000000, 4) == 0, "an item larger than the array");
        check(stream.Close() == 0 && stream.stream == 0, "close");
        PiffStrm twice = new PiffStrm();
        check(twice.Open("write:/piff-first.bin", "w") == 0 && twice.Write(data, 1, 3) == 3, "first open");
        check(twice.Open("write:/piff-second.bin", "w") == 0 && twice.Close() == 0, "a second open closes the first");
        result("piff first size", PiffStrm.GetSize("write:/piff-first.bin"));
        check(stream.Close() == -1 && stream.Write(data, 1, 1) == 0, "a closed stream");
        try (FileOutputStream expected = new FileOutputStream(out.resolve("piff-expected.bin").toFile())) {
            expected.write(data, 0, 8);
            expected.write(data);
        }
        result("piff native", engine.convertPath("write:/piff-out.bin"));
        result("piff exists", PiffStrm.Exists("write:/piff-out.bin"));
        result("piff size", PiffStrm.GetSize("write:/piff-out.bin"));
        result("piff moddate", PiffStrm.ModDate("write:/piff-out.bin"));
        result("piff accdate", PiffStrm.AccDate("write:/piff-out.bin"));
        check(!PiffStrm.Exists("write:/no-such-file") && !PiffStrm.Exists(null), "missing files");
        check(PiffStrm.GetSize(null) == -1, "null path size");
        PiffStrm refused = new PiffStrm();
        result("piff refused mode", refused.Open("write:/piff-other.bin", "q"));
        check(refused.stream == 0, "a refused open leaves no stream");
        check(refused.Open(null, "w") != 0 && refused.Open("write:/x", null) != 0, "null path or mode");
        check(refused.Open("read:/../../../etc/passwd", "r") != 0 && refused.stream == 0, "a path above its root");
        PiffStrm madeUp = new PiffStrm();
        madeUp.stream = 4711;
        check(madeUp.Write(data, 1, 1) == 0 && madeUp.Close() == -1, "made-up stream index");
        madeUp.stream = -3;
        check(madeUp.Close() == -1, "negative stream index");
    }

    static void smallExports(Ductus engine) {
        check(engine.getProperty("local.IdeProbe").equals("initial"), "property read");
        engine.setProperty("local.IdeProbe", "kept");
        check(engine.getProperty("local.IdeProbe").equals("kept"), "property set");
        check(engine.getProperty("local.NoSuchKey").isEmpty() && engine.getProperty(null).isEmpty(), "missing property");
        engine.setProperty(null, "x");
        engine.setProperty("local.IdeProbe2", null);
        check(engine.writeProperties() == 0, "write properties");
        String nativePath = engine.convertPath("write:/ide/x.jpg");
        String back = engine.pathToVFS(nativePath, false);
        check(back != null && engine.convertPath(back).equals(nativePath), "paths round-trip " + nativePath + " " + back);
        check(engine.pathToVFS("/nowhere/at/all", false) == null && engine.pathToVFS(null, true) == null, "no mount");
        check(engine.convertPath("nosuchmount:/x").isEmpty() && engine.convertPath(null).isEmpty(), "no native path");
        result("extensions", engine.getImageExtensions());
        result("native", nativePath);
        result("virtual", back);
        result("virtual exec", engine.pathToVFS(nativePath, true));
        result("property", engine.getProperty("local.IdeProbe"));
        String xml = engine.getParamXML();
        check(xml != null && xml.contains("<"), "parameter XML");
        try {
            Files.writeString(out.resolve("help.xml"), xml, StandardCharsets.UTF_16);
        } catch (IOException e) {
            check(false, "help.xml " + e);
        }
    }

    static void twoThreads() throws InterruptedException {
        String[] answers = new String[2];
        Thread[] threads = new Thread[2];
        for (int i = 0; i < 2; i++) {
            final int k = i;
            threads[i] = new Thread(() -> answers[k] = new CheckingIde().execute("/rhost/ok.dct?nc=1"));
            threads[i].start();
        }
        for (Thread t : threads)
            t.join();
        check(answers[0] != null && answers[0].endsWith(";0;") && answers[1] != null && answers[1].endsWith(";0;"),
              "two threads: " + Arrays.toString(answers));
    }

    static void serve(Ductus engine, Path root) throws Exception {
        int[] status = {-99};
        Thread server = new Thread(() -> status[0] = engine.startServer());
        server.start();
        Path stop = root.resolve("stop-server");
        for (int i = 0; i < 1200 && !Files.exists(stop) && server.isAlive(); i++)
            Thread.sleep(100);
        check(server.isAlive(), "the server serves until it is stopped");
        int stopped = new Ductus().stopServer();
        server.join(120000);
        check(!server.isAlive(), "startServer returned after stopServer");
        check(status[0] == 0 && stopped == 0, "server status " + status[0] + " stop " + stopped);
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        System.load(args[1]);
        Path root = Paths.get(args[2]);
        out = root.resolve("out");
        Files.createDirectories(out);
        results = new PrintWriter(Files.newBufferedWriter(out.resolve(mode + ".txt")));
        Ductus engine = new Ductus();
        check(engine.initialize(root.resolve("props").toString()) == 0, "initialize");
        try {
            if (mode.equals("main")) {
                debugRuns();
                mediaChecks();
                streamChecks(engine);
                smallExports(engine);
                twoThreads();
            } else if (mode.equals("nocms")) {
                cmykWithoutDevice();
            } else if (mode.equals("server")) {
                serve(engine, root);
            }
        } catch (Throwable t) {
            t.printStackTrace();
            check(false, "exception " + t);
        }
        results.close();
        System.out.println(failures.size() + " failure(s)");
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}
