# Latency and throughput of cmdaemon and of its echo floor against the number
# of concurrent clients, from daemon_bench's lines (gnuplot -e "data=...; output=...").
set terminal png size 900,420
set output output
set multiplot layout 1,2
set logscale x
set xlabel "concurrent clients"
set key top left
set grid
set logscale y
set ylabel "latency (µs)"
set title "request latency"
plot "< grep '^Daemon/cmdaemon/' ".data." | sed 's/.*clients://'" using 1:3 with linespoints title "cmdaemon p50", \
     "" using 1:4 with linespoints title "cmdaemon p99", \
     "< grep '^Daemon/echo/' ".data." | sed 's/.*clients://'" using 1:3 with linespoints dashtype 2 title "echo p50", \
     "" using 1:4 with linespoints dashtype 2 title "echo p99"
unset logscale y
set ylabel "requests per second"
set title "throughput"
plot "< grep '^Daemon/cmdaemon/' ".data." | sed 's/.*clients://'" using 1:2 with linespoints title "cmdaemon", \
     "< grep '^Daemon/echo/' ".data." | sed 's/.*clients://'" using 1:2 with linespoints dashtype 2 title "echo"
unset multiplot
