# Shared by the awk programs that check the program's output (given first, with
# -f, before the program itself): how a text is shown in a failure, and the
# program's schedule, item by item.

function esc(s) {
    gsub(/\\/, "\\\\", s); gsub(/\r/, "\\r", s); gsub(/\n/, "\\n", s); gsub(/\t/, "\\t", s)
    return "\"" s "\""
}

# Item n of the endless schedule: 17 items a send cycle.
function item(n,   c, j) {
    c = int(n / 17); j = n % 17
    if (j == 0) return "======================== NEW Data " c " =========================\r\n"
    if (j == 1) return "Count Down :"
    if (j <= 6) return (7 - j) " "
    if (j == 7) return "\r\n"
    if (j == 8) return "RS485 Send Data:\n"
    return sprintf("RS485 Send Data[%d]:%X\n", j - 9, (j - 8) * 17)
}
