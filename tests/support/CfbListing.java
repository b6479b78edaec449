// Lists what Apache POI's POIFS finds in each container named on the command line (a folder stands
// for the .xls files in it). Run as a single source file: java -cp poi.jar CfbListing.java FILE...
//
// Per file: '<file name>\troot\t<root CLSID as hex>', then one line per entry below the root:
//   <file name>\t<path>\t<type>\t<size>\t<crc32 of the data>\t<CLSID as hex, storages only>
// where <path> is the entry's names from the root, each as hex of its UTF-16LE bytes, joined by '/',
// and <type> is 1 for a storage, 2 for a stream. A file POI refuses gives '<file name>\terror\t<message>'.

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.zip.CRC32;

import org.apache.poi.hpsf.ClassID;
import org.apache.poi.poifs.filesystem.DirectoryEntry;
import org.apache.poi.poifs.filesystem.DocumentEntry;
import org.apache.poi.poifs.filesystem.DocumentInputStream;
import org.apache.poi.poifs.filesystem.Entry;
import org.apache.poi.poifs.filesystem.POIFSFileSystem;

public class CfbListing {
    static String hexName(String name) {
        StringBuilder sb = new StringBuilder();
        for (char c : name.toCharArray()) sb.append(String.format("%02x%02x", c & 0xFF, c >> 8));
        return sb.toString();
    }

    static String hexClsid(ClassID id) {
        byte[] b = new byte[16];
        if (id != null) id.write(b, 0);
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(String.format("%02x", x & 0xFF));
        return sb.toString();
    }

    static void walk(String file, DirectoryEntry dir, String prefix, List<String> out) throws Exception {
        for (Entry e : dir) {
            String path = prefix + hexName(e.getName());
            if (e instanceof DirectoryEntry) {
                out.add(file + "\t" + path + "\t1\t0\t00000000\t" + hexClsid(((DirectoryEntry) e).getStorageClsid()));
                walk(file, (DirectoryEntry) e, path + "/", out);
            } else {
                DocumentEntry d = (DocumentEntry) e;
                byte[] data = new byte[d.getSize()];
                try (DocumentInputStream in = new DocumentInputStream(d)) {
                    in.readFully(data);
                }
                CRC32 crc = new CRC32();
                crc.update(data);
                out.add(file + "\t" + path + "\t2\t" + data.length + "\t" + String.format("%08x", crc.getValue()) + "\t");
            }
        }
    }

    public static void main(String[] args) {
        List<File> files = new ArrayList<>();
        for (String a : args) {
            File f = new File(a);
            File[] inside = f.isDirectory() ? f.listFiles((d, n) -> n.endsWith(".xls")) : null;
            if (inside != null) {
                Arrays.sort(inside);
                files.addAll(Arrays.asList(inside));
            } else {
                files.add(f);
            }
        }
        for (File f : files) {
            List<String> out = new ArrayList<>();
            try (POIFSFileSystem fs = new POIFSFileSystem(f, true)) {
                out.add(f.getName() + "\troot\t" + hexClsid(fs.getRoot().getStorageClsid()));
                walk(f.getName(), fs.getRoot(), "", out);
            } catch (Exception e) {
                out.clear();
                out.add(f.getName() + "\terror\t" + e.toString().replace('\n', ' '));
            }
            for (String line : out) System.out.println(line);
        }
    }
}
