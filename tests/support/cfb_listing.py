"""Lists what xlrd's compound document reader finds in each container named on the command line
(a folder stands for the .xls files in it).

One line per entry reachable from the root, in the reader's order:
  <file name>\t<path>\t<type>\t<size>\t<created>\t<modified>\t<crc32 of the data>
where <path> is the entry's names from the root, each as hex of its UTF-16LE bytes, joined by '/'.
Then one line '<file>\ttree\t<verdict>': 'ok' when every storage's siblings form a red-black tree
in directory order (shorter names first, then upper-cased), else the first fault found.
A file xlrd refuses gives '<file>\terror\t<message>'.
"""
import os
import sys
import zlib

from xlrd.compdoc import CompDoc


def name_key(name):
    # Simple (one-to-one) upper-casing: a letter like 'ß' whose upper case is longer stays itself.
    return (len(name), "".join(c.upper() if len(c.upper()) == 1 else c for c in name))


def check_tree(dirlist, node, low, high):
    """Black height of the subtree at `node`, or raises ValueError with the fault."""
    if node < 0:
        return 1
    d = dirlist[node]
    key = name_key(d.name)
    if (low is not None and not key > low) or (high is not None and not key < high):
        raise ValueError("entry %d out of order" % node)
    if d.colour == 0:
        for kid in (d.left_DID, d.right_DID):
            if kid >= 0 and dirlist[kid].colour == 0:
                raise ValueError("red entry %d has a red child" % node)
    left = check_tree(dirlist, d.left_DID, low, key)
    right = check_tree(dirlist, d.right_DID, key, high)
    if left != right:
        raise ValueError("black heights differ below entry %d" % node)
    return left + (1 if d.colour == 1 else 0)


def list_file(path):
    with open(path, "rb") as f:
        mem = f.read()
    path = os.path.basename(path)
    try:
        doc = CompDoc(mem, logfile=sys.stderr)
        lines = []
        verdict = "ok"

        def walk(did, prefix, names):
            for kid in doc.dirlist[did].children:
                d = doc.dirlist[kid]
                p = prefix + [d.name.encode("utf-16-le").hex()]
                created = d.tsinfo[0] | d.tsinfo[1] << 32
                modified = d.tsinfo[2] | d.tsinfo[3] << 32
                crc = 0
                if d.etype == 2:
                    data = doc.get_named_stream("/".join(names + [d.name]))
                    if data is None or len(data) != d.tot_size:
                        raise ValueError("stream %r not readable" % d.name)
                    crc = zlib.crc32(data)
                lines.append("%s\t%s\t%d\t%d\t%d\t%d\t%08x" % (path, "/".join(p), d.etype, d.tot_size if d.etype == 2 else 0,
                                                              created, modified, crc))
                if d.etype == 1:
                    walk(kid, p, names + [d.name])

        walk(0, [], [])
        try:
            for d in doc.dirlist:
                if d.etype in (1, 5) and d.root_DID >= 0:
                    if doc.dirlist[d.root_DID].colour != 1:
                        raise ValueError("tree root %d is red" % d.root_DID)
                    check_tree(doc.dirlist, d.root_DID, None, None)
        except ValueError as e:
            verdict = str(e)
        lines.append("%s\ttree\t%s" % (path, verdict))
        return lines
    except Exception as e:  # any refusal is a finding, reported on one line
        return ["%s\terror\t%s: %s" % (path, type(e).__name__, str(e).replace("\n", " "))]


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        if os.path.isdir(arg):
            files = [os.path.join(arg, n) for n in sorted(os.listdir(arg)) if n.endswith(".xls")]
        else:
            files = [arg]
        for p in files:
            for line in list_file(p):
                print(line)
