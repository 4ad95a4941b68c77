# Latency and throughput of cmdaemon and of its floor (an epoll responder
# serving the daemon's own answers) against the number of concurrent clients,
# from daemon_bench's Throughput lines (gnuplot -e "data=...; output=...").
# Throughput is the median of the runs with their min-max; latency the median
# of the runs' p50 and p99.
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
plot "< grep '^Throughput/cmdaemon/' ".data." | sed 's/.*clients://'" using 1:6 with linespoints title "cmdaemon p50", \
     "" using 1:7 with linespoints title "cmdaemon p99", \
     "< grep '^Throughput/floor/' ".data." | sed 's/.*clients://'" using 1:6 with linespoints dashtype 2 title "floor p50", \
     "" using 1:7 with linespoints dashtype 2 title "floor p99"
unset logscale y
set ylabel "requests per second"
set title "throughput"
plot "< grep '^Throughput/cmdaemon/' ".data." | sed 's/.*clients://'" using 1:2:3:4 with yerrorlines title "cmdaemon", \
     "< grep '^Throughput/floor/' ".data." | sed 's/.*clients://'" using 1:2:3:4 with yerrorlines dashtype 2 title "floor"
unset multiplot
