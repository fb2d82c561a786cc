# The end-to-end benchmark's chart, drawn from its own results: reports per
# second and CPU per report of the monitor and the three reference receivers
# (medians of the throughput rounds). bench/e2e.sh runs it as
#   gnuplot -e "results='DIR'; term='svg'" bench/chart.gp > DIR/chart.svg
if (!exists("term")) term = "svg"
if (term eq "png") {
    set terminal png size 1000,460 font "sans,11"
} else {
    set terminal svg size 1000,460 dynamic font "sans,12"
}
data = results."/throughput.tsv"
set datafile separator "\t"
set style fill solid 0.85 border -1
set boxwidth 0.6
set logscale y
set grid ytics mytics
set xrange [-0.6:3.6]
unset key
set multiplot layout 1,2 title "35-byte tag reports from reader-sim over loopback, as fast as the socket takes them"
set title "reports per second, log scale (higher is better)"
set yrange [1000:*]
plot data using 0:2:xtic(1) skip 1 with boxes lc rgb "#4682b4", \
     data using 0:2:(sprintf("%.0f", $2)) skip 1 with labels offset 0,0.8
set title "CPU microseconds per report, log scale (lower is better)"
set yrange [1:*]
plot data using 0:3:xtic(1) skip 1 with boxes lc rgb "#cd853f", \
     data using 0:3:(sprintf("%.1f", $3)) skip 1 with labels offset 0,0.8
unset multiplot
