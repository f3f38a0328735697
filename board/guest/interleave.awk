# Matches the program's output (outf) against its schedule with the expected
# frame prints (framesf, blocks separated by \036) woven in. Output and frame
# prints are printed whole between schedule items, so at each point the next
# expected frame or the next schedule item must follow, byte for byte.
# Prints "items N" (schedule items matched) or what broke, and exits 1 on a break.
# Needs schedule.awk.

BEGIN {
    RS = "\036"
    out = ""
    while ((getline r < outf) > 0) out = out r
    nf = 0
    while ((getline r < framesf) > 0) if (r != "") frame[++nf] = r
    head = "this is a can receive demo\r\nset wiringPi lib success  !!! \r\n"
    if (substr(out, 1, length(head)) != head) {
        print "start-up lines differ: saw " esc(substr(out, 1, length(head) + 20))
        exit 1
    }
    pos = length(head) + 1; fi = 1; n = 0
    while (pos <= length(out)) {
        if (fi <= nf && substr(out, pos, length(frame[fi])) == frame[fi]) {
            pos += length(frame[fi]); fi++; continue
        }
        it = item(n)
        if (substr(out, pos, length(it)) == it) { pos += length(it); n++; continue }
        want = esc(it)
        if (fi <= nf) want = "frame " fi " " esc(frame[fi]) " or " want
        print "at byte " pos - 1 " saw " esc(substr(out, pos, 160)) ", expected " want
        exit 1
    }
    if (fi <= nf) { print "frame " fi " never printed: " esc(frame[fi]); exit 1 }
    print "items " n
}
