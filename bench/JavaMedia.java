import com.ostrand.ide.engine.Ductus;
import com.ostrand.ide.engine.Media;

import java.awt.image.BufferedImage;
import java.io.File;
import java.util.Arrays;

import javax.imageio.ImageIO;

/**
 * Media.getMediaData(int[]) of an image against BufferedImage.getRGB of the same pixels, in
 * one JVM: the median of several rounds of each, after warm-up rounds.
 *
 * Usage: JavaMedia LIBRARY PROPERTIES IMAGE-FILE NAME-ON-THE-READ-MOUNT ROUNDS
 */
public class JavaMedia {
    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        if (new Ductus().initialize(args[1]) != 0)
            throw new IllegalStateException("initialize failed");
        int rounds = Integer.parseInt(args[4]);
        long handle = Media.runScript(0, "load( name='" + args[3] + "' )");
        if (Media.getErrorCode(handle) != 0)
            throw new IllegalStateException("load failed: " + Media.getErrorString(handle));
        BufferedImage image = ImageIO.read(new File(args[2]));
        int width = image.getWidth(), height = image.getHeight();
        int[] ours = new int[width * height];
        int[] theirs = new int[width * height];
        long[] oursNs = new long[rounds], theirsNs = new long[rounds];
        for (int round = -2; round < rounds; round++) {
            long start = System.nanoTime();
            if (Media.getMediaData(handle, 0, ours) != 0)
                throw new IllegalStateException("getMediaData failed");
            long middle = System.nanoTime();
            image.getRGB(0, 0, width, height, theirs, 0, width);
            long end = System.nanoTime();
            if (round >= 0) {
                oursNs[round] = middle - start;
                theirsNs[round] = end - middle;
            }
        }
        if (!Arrays.equals(ours, theirs))
            throw new IllegalStateException("the pixels differ");
        Arrays.sort(oursNs);
        Arrays.sort(theirsNs);
        double a = oursNs[rounds / 2] / 1e6, b = theirsNs[rounds / 2] / 1e6;
        System.out.printf("%dx%d (type %d): getMediaData(int[]) %.1f ms, BufferedImage.getRGB %.1f ms%n", width, height,
                          image.getType(), a, b);
        System.out.printf("ratio (getMediaData / getRGB): %.2f (target <= 1.0)%n", a / b);
        Media.free(handle);
    }
}
