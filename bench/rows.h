// Runs the registered benchmarks, and with --rows=FILE also appends each
// repetition's figures to FILE, one "<benchmark>/<args>\t<figure>\t<value>"
// line each (the time as "time", in the benchmark's unit, then every
// counter): the form bench/report.sh gathers from several runs and builds.
//
//   int main(int argc, char** argv) { return RunBenchmarks(argc, argv); }
#pragma once

int RunBenchmarks(int argc, char** argv);
