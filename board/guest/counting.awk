# The frame prints of cangen's counting frames (-D i) in an output, line by
# line, with the schedule between them; run by counting_prints (see there), after
# schedule.awk. partial: the output's last line has no line end; restarts: the
# counter may begin again at 0 (several floods), and runs counts the floods seen.

function broke(what) { print what; bad = 1; exit 1 }
# A frame print is "\r\n", "CAN Read Data:" and ten lines; its leading
# CR LF ends whatever line the schedule had begun.
at > 0 {
    if (at == 1) { if ($0 != "can_id = 0x123\r") broke("frame print " nf + 1 " (line " NR "): " esc($0)); at++; next }
    if (at == 2) { if ($0 != "can_dlc = 8 \r") broke("frame print " nf + 1 " (line " NR "): " esc($0)); at++; v = 0; m = 1; next }
    i = at - 3; p = "CAN Read data[" i "] = "; h = substr($0, length(p) + 1, length($0) - length(p) - 1)
    if (substr($0, 1, length(p)) != p || substr($0, length($0)) != "\r" || h !~ /^(0|[1-9a-f][0-9a-f]?)$/)
        broke("frame print " nf + 1 " (line " NR "): " esc($0))
    x = 0
    for (k = 1; k <= length(h); k++) x = x * 16 + index("0123456789abcdef", substr(h, k, 1)) - 1
    v += x * m; m *= 256
    if (i < 7) { at++; next }
    nf++; at = 0
    # restarts: each flood of several counts from 0 again.
    if (nf > 1 && v <= last) { if (restarts && v == 0) runs++; else broke("frame print " nf " (line " NR ") has counter " v ", after " last) }
    print v > seqs; last = v; next
}
$0 == "CAN Read Data:\r" {
    if (substr(sched, length(sched) - 1) != "\r\n") broke("frame print " nf + 1 " (line " NR ") without its leading CR LF")
    sched = substr(sched, 1, length(sched) - 2); at = 1; next
}
{ sched = sched $0 "\n" }
END {
    if (bad) exit 1
    if (at) broke("the last frame print is cut short")
    if (partial) sched = substr(sched, 1, length(sched) - 1)
    head = "this is a can receive demo\r\nset wiringPi lib success  !!! \r\n"
    if (substr(sched, 1, length(head)) != head) broke("start-up lines differ: " esc(substr(sched, 1, 100)))
    pos = length(head) + 1; n = 0
    while (pos <= length(sched)) {
        it = item(n)
        if (substr(sched, pos, length(it)) != it)
            broke("between the frame prints, at schedule item " n ", saw " esc(substr(sched, pos, 100)) ", expected " esc(it))
        pos += length(it); n++
    }
    print nf " frame prints among " n " schedule items" (restarts ? " in " runs + (nf > 0) " floods" : "")
}
