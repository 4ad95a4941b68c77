# Reconfiguration fan-out of cmdaemon: from a join's request to the last
# member process reading its event, each blocked on its own pipe, against
# the group's size, from daemon_bench's lines (gnuplot -e "data=...; output=...").
set terminal png size 600,420
set output output
set xlabel "members in the group"
set ylabel "join to last member's event (µs)"
set title "reconfiguration fan-out"
set grid
set key top left
set xrange [0:70]
set yrange [0:*]
plot "< grep '^Fanout/' ".data." | sed 's/.*members://'" using 1:2:3:4 with yerrorlines title "median (min-max of 5 joins)"
