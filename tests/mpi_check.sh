#!/usr/bin/env bash
# velmor-mpi on 2 and 3 ranks writes the same result and error files (binned
# and peeled off), images and transfer functions as velmor with the same seed and chunk size,
# given or by default, and the same standard output;
# a signal to one rank other than 0 stops the whole run, and rank 0 reports it,
# SIGHUP as SIGTERM;
# runs stopped by SIGTERM on any rank and resumed with other rank and thread
# counts, through velmor-mpi or velmor, end with the files of one
# uninterrupted run, peel-off sets and images included, and so does a dusty
# run whose first run computed its dust tables; a second run on the same
# output is refused, a run killed after a checkpoint by the clock resumes,
# and rank 0 names a failed checkpoint, removes a stale one and refuses a
# FIFO in its place. A run with a density grid matches the threaded one too.
# usage: mpi_check.sh VELMOR VELMOR_MPI
set -euo pipefail
velmor=$1; mpi=$2
if [ "$(id -u)" -eq 0 ]; then export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; fi
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
input='PhotonNum 60000
ContSource 0.5 0.2 0.1 1 100
Torus 3 1 1.5 dust 2e-7 300
Double-cone 1 10 30 electrons 1e5 500
GrainRadNum 4
GrainLambdaNum 8
DustModel mpidust
ThetaViewAng 6
PhiViewAng 2
SpectRes 20
OutputFile m 1
end'
for d in ref refagain np2 np3 np3again; do mkdir -p "$work/$d"; printf '%s\n' "$input" > "$work/$d/input.par"; done
args="--seed 11 --threads 2 --chunk 5000 --peel-off --images 7 --lags 7"
(cd "$work/ref" && "$velmor" $args > stdout)
(cd "$work/np2" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" $args > stdout)
(cd "$work/np3" && mpirun --oversubscribe --bind-to none -np 3 "$mpi" $args > stdout)
# A second run reads the dust model file the first one wrote, with the
# default chunk size and threads.
cp "$work/np3/mpidust.dst" "$work/np3again/"
cp "$work/ref/mpidust.dst" "$work/refagain/"
(cd "$work/np3again" && mpirun --oversubscribe --bind-to none -np 3 "$mpi" --seed 12 --peel-off > stdout)
(cd "$work/refagain" && "$velmor" --seed 12 --peel-off > stdout)
fail=0
for d in np2 np3; do
  cmp -s "$work/ref/stdout" "$work/$d/stdout" || { echo "stdout differs: $d"; fail=1; }
done
cmp -s "$work/refagain/stdout" "$work/np3again/stdout" || { echo "stdout differs: np3again"; fail=1; }
for set in "" _peel _direct; do
  for kind in I.vel Q.vel U.vel V.vel I.err Q.err U.err V.err IQ.cov IU.cov IV.cov QU.cov K.err; do
    f=$set$kind
    for d in np2 np3; do
      cmp -s <(tail -n +2 "$work/ref/m1$f") <(tail -n +2 "$work/$d/m1$f") \
        || { echo "m1$f differs: $d"; fail=1; }
    done
    cmp -s <(tail -n +2 "$work/refagain/m1$f") <(tail -n +2 "$work/np3again/m1$f") \
      || { echo "m1$f differs: np3again"; fail=1; }
  done
done
# The run logs agree on what was sampled.
counts() { grep -E '^(Status|PhotonsSampled|Scatterings|ScatteringsPerPacket|AbsorbedFraction|Seed) = ' "$1"; }
for d in np2 np3; do
  cmp -s <(counts "$work/ref/m1.log") <(counts "$work/$d/m1.log") \
    || { echo "m1.log counts differ: $d"; fail=1; }
done
# The images, but for their DATE card.
undated() { sed 's/DATE    = .\{70\}//' "$1"; }
[ -s "$work/ref/m1_images.fits" ] || { echo "no images: ref"; fail=1; }
for d in np2 np3; do
  cmp -s <(undated "$work/ref/m1_images.fits") <(undated "$work/$d/m1_images.fits") \
    || { echo "m1_images.fits differs: $d"; fail=1; }
done
# The transfer functions, whole.
[ -s "$work/ref/m1_lags.fits" ] || { echo "no transfer functions: ref"; fail=1; }
for d in np2 np3; do
  cmp -s "$work/ref/m1_lags.fits" "$work/$d/m1_lags.fits" || { echo "m1_lags.fits differs: $d"; fail=1; }
done

# A density grid (an 8^3 byte image with one empty corner block, so that
# the walk skips it) overlapping a sphere: the same files on 2 and 3 ranks
# as on threads.
grid_fits() {
  local cards=("SIMPLE  = $(printf '%20s' T)" "BITPIX  = $(printf '%20s' 8)" "NAXIS   = $(printf '%20s' 3)")
  local k v x y z
  for k in NAXIS1 NAXIS2 NAXIS3; do cards+=("$(printf '%-8s= %20s' $k 8)"); done
  for k in XMIN:-2.0 XMAX:2.0 YMIN:-2.0 YMAX:2.0 ZMIN:-1.5 ZMAX:2.5; do
    cards+=("$(printf '%-8s= %20s' "${k%%:*}" "${k#*:}")")
  done
  cards+=(END)
  {
    printf '%-80s' "${cards[@]}"
    printf '%*s' $((2880 - 80 * ${#cards[@]})) ''
    for z in 0 1 2 3 4 5 6 7; do for y in 0 1 2 3 4 5 6 7; do for x in 0 1 2 3 4 5 6 7; do
      v=$(((5 * x + 3 * y + 7 * z) % 5))
      [ $x -lt 4 ] && [ $y -lt 4 ] && [ $z -lt 4 ] && v=0
      printf "\\$(printf '%03o' $v)"
    done; done; done
    head -c $((2880 - 512)) /dev/zero
  } > "$1"
}
gridded='PhotonNum 40000
ContSource 0.3 0.1 0.1 1 0
Grid g.fits electrons 4e5 200
Sphere 0.5 0 0 1 electrons 1e5 0
ThetaViewAng 4
PhiViewAng 2
SpectRes 10
OutputFile g 1
end'
for d in gridref gridnp2 gridnp3; do
  mkdir -p "$work/$d"; printf '%s\n' "$gridded" > "$work/$d/input.par"; grid_fits "$work/$d/g.fits"
done
gargs="--seed 13 --chunk 4000 --peel-off --images 5"
(cd "$work/gridref" && "$velmor" $gargs --threads 2 > stdout)
(cd "$work/gridnp2" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" $gargs > stdout)
(cd "$work/gridnp3" && mpirun --oversubscribe --bind-to none -np 3 "$mpi" $gargs --threads 2 > stdout)
grep -q "^Grid 'g.fits': 8 x 8 x 8 " "$work/gridref/stdout" || { echo "grid not reported"; fail=1; }
for d in gridnp2 gridnp3; do
  cmp -s "$work/gridref/stdout" "$work/$d/stdout" || { echo "stdout differs: $d"; fail=1; }
  for f in {,_peel,_direct}{I.vel,Q.vel,U.vel,V.vel,I.err,Q.err,U.err,V.err,IQ.cov,IU.cov,IV.cov,QU.cov,K.err}; do
    [ -e "$work/gridref/g1$f" ] || { echo "g1$f missing"; fail=1; }
    cmp -s <(tail -n +2 "$work/gridref/g1$f") <(tail -n +2 "$work/$d/g1$f") \
      || { echo "g1$f differs: $d"; fail=1; }
  done
  cmp -s <(undated "$work/gridref/g1_images.fits") <(undated "$work/$d/g1_images.fits") \
    || { echo "g1_images.fits differs: $d"; fail=1; }
done

# SIGINT to rank 1 alone, once sampling has begun (found by its rank in its
# environment).
mkdir -p "$work/stop"
printf 'PhotonNum 2000000000\nContSource 0 0 0 1 0\nSpectRes 10\nOutputFile stop 1\nend\n' > "$work/stop/input.par"
(cd "$work/stop" && exec mpirun --oversubscribe --bind-to none -np 3 "$mpi" --seed 3 --threads 2 --chunk 1000 \
   > stdout 2> stderr) &
runner=$!
for _ in $(seq 600); do grep -q "Starting to sample" "$work/stop/stdout" 2>/dev/null && break; sleep 0.1; done
signalled=""
for p in $(pgrep -P "$runner"); do
  if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx 'OMPI_COMM_WORLD_RANK=1'; then
    kill -INT "$p"; signalled=$p
  fi
done
status=0; wait "$runner" || status=$?
if [ -z "$signalled" ]; then echo "rank 1 not found"; fail=1
elif [ "$status" -ne 130 ] || ! grep -q "^velmor-mpi: stopped by SIGINT; results of [0-9]* photons saved$" "$work/stop/stderr"; then
  echo "stop on rank 1: status $status"; cat "$work/stop/stderr"; fail=1
fi

# SIGHUP to rank 0 (a closed terminal) stops the run as SIGTERM does.
mkdir -p "$work/hup"
cp "$work/stop/input.par" "$work/hup/"
(cd "$work/hup" && exec mpirun --oversubscribe --bind-to none -np 2 "$mpi" --seed 3 --chunk 1000 \
   > stdout 2> stderr) &
runner=$!
for _ in $(seq 600); do grep -q "Starting to sample" "$work/hup/stdout" 2>/dev/null && break; sleep 0.1; done
for p in $(pgrep -P "$runner"); do
  if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx 'OMPI_COMM_WORLD_RANK=0'; then kill -HUP "$p"; fi
done
status=0; wait "$runner" || status=$?
if [ "$status" -ne 129 ] || ! grep -q "^velmor-mpi: stopped by SIGHUP; results of [0-9]* photons saved$" "$work/hup/stderr"; then
  echo "SIGHUP on rank 0: status $status"; cat "$work/hup/stderr"; fail=1
fi

# One run per OutputFile: velmor-mpi beside a running velmor on the same
# output is refused, naming the other run's process.
mkdir -p "$work/lock"
cp "$work/stop/input.par" "$work/lock/"
(cd "$work/lock" && exec "$velmor" --seed 3 --threads 1 > stdout 2> stderr) &
runner=$!
for _ in $(seq 600); do grep -q "Starting to sample" "$work/lock/stdout" 2>/dev/null && break; sleep 0.05; done
status=0
(cd "$work/lock" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --seed 4 > stdout2 2> stderr2) || status=$?
kill -TERM "$runner"; wait "$runner" || true
if [ "$status" -ne 1 ] || ! grep -q "^Error - another run (process $runner on .*) is writing the files of 'stop1'" "$work/lock/stdout2"; then
  echo "second run on one output: status $status"; tail -3 "$work/lock/stdout2"; fail=1
fi

# Resumed runs. stop_rank DIR RANK ARGS...: velmor-mpi in DIR, SIGTERM to
# rank RANK a moment after sampling has begun; the run must stop with 143.
stop_rank() {
  local dir=$1 rank=$2; shift 2
  (cd "$dir" && exec mpirun --oversubscribe --bind-to none "$@" > stdout 2> stderr) &
  local runner=$! p found="" st=0
  for _ in $(seq 600); do grep -q "Starting to sample" "$dir/stdout" 2>/dev/null && break; sleep 0.05; done
  sleep 0.3
  for p in $(pgrep -P "$runner"); do
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=$rank"; then
      kill -TERM "$p"; found=$p
    fi
  done
  wait "$runner" || st=$?
  if [ -z "$found" ] || [ "$st" -ne 143 ] || ! grep -q "velmor-mpi --resume" "$dir/stderr"; then
    echo "stop of rank $rank in $dir: status $st"; cat "$dir/stderr"; fail=1
  fi
}
resumed='PhotonNum 2000000
ContSource 0 0 0 1 0
Sphere 0 0 3 1 electrons 4e7 300
SpectRes 6
ThetaViewAng 4
OutputFile res 1
end'
for d in resref chain1 chain2; do mkdir -p "$work/$d"; printf '%s\n' "$resumed" > "$work/$d/input.par"; done
(cd "$work/resref" && "$velmor" --seed 4 --threads 4 --chunk 1000 --peel-off --images 5 > stdout)
# 3 ranks stopped from rank 1, finished on 2.
stop_rank "$work/chain1" 1 -np 3 "$mpi" --seed 4 --threads 1 --chunk 1000 --peel-off --images 5
grep -q "results of [1-9][0-9]* photons saved" "$work/chain1/stderr" || { echo "chain1 stopped at 0"; fail=1; }
(cd "$work/chain1" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --resume --threads 2 --peel-off --images 5 > stdout)
# velmor stopped, 3 ranks resumed and stopped from rank 0, finished on 2.
(cd "$work/chain2" && exec "$velmor" --seed 4 --threads 2 --chunk 1000 --peel-off --images 5 > stdout 2> stderr) &
runner=$!
for _ in $(seq 600); do grep -q "Starting to sample" "$work/chain2/stdout" 2>/dev/null && break; sleep 0.05; done
sleep 0.2; kill -TERM "$runner"; st=0; wait "$runner" || st=$?
[ "$st" -eq 143 ] || { echo "velmor stop: status $st"; fail=1; }
stop_rank "$work/chain2" 0 -np 3 "$mpi" --resume --threads 1 --peel-off --images 5
(cd "$work/chain2" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --resume --threads 1 --peel-off --images 5 > stdout)
# A dusty run whose first run computed its tables: its resumed run reads them
# back from the file, and goes on with those of the checkpoint.
dusty='PhotonNum 4000000
ContSource 0 0 0 1 0
Sphere 0 0 0 1 dust 1e-9 0
GrainRadMin 0.01
GrainRadMax 0.2
GrainRadNum 3
GrainLambdaNum 6
GrainSizeInd -3.3
DustComp 10 40 50
DustModel dm
SpectRes 6
ThetaViewAng 4
OutputFile res 1
end'
for d in dustref chain3; do mkdir -p "$work/$d"; printf '%s\n' "$dusty" > "$work/$d/input.par"; done
(cd "$work/dustref" && "$velmor" --seed 4 --threads 2 --chunk 1000 > stdout)
stop_rank "$work/chain3" 1 -np 3 "$mpi" --seed 4 --threads 1 --chunk 1000
(cd "$work/chain3" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --resume --threads 2 > stdout) \
  || { echo "dusty resume failed"; tail -3 "$work/chain3/stdout"; fail=1; }
for f in I.vel Q.vel U.vel V.vel I.err Q.err U.err V.err IQ.cov IU.cov IV.cov QU.cov K.err; do
  cmp -s <(tail -n +2 "$work/dustref/res1$f") <(tail -n +2 "$work/chain3/res1$f") \
    || { echo "res1$f differs: chain3"; fail=1; }
done
cmp -s "$work/dustref/res1.ckpt" "$work/chain3/res1.ckpt" || { echo "res1.ckpt differs: chain3"; fail=1; }
# The borders of the files, through rank 0: a checkpoint that fails alone is
# named in the closing line; a run without a checkpoint removes an earlier
# run's; a FIFO in the checkpoint's place is refused at once.
mkdir -p "$work/borders"
printf '%s\n' "$resumed" | sed 's/^PhotonNum .*/PhotonNum 20000/' > "$work/borders/input.par"
mkdir "$work/borders/res1.ckpt"
status=0
(cd "$work/borders" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --seed 5 > stdout 2> stderr) || status=$?
if [ "$status" -ne 1 ] || ! grep -q "^Final results partly saved: 13 of 14 files; not saved 'res1.ckpt'$" "$work/borders/stdout"; then
  echo "failed checkpoint alone: status $status"; tail -4 "$work/borders/stdout"; fail=1
fi
rmdir "$work/borders/res1.ckpt"
(cd "$work/borders" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --seed 5 > stdout 2> stderr)
(cd "$work/borders" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --seed 6 --no-checkpoint > stdout 2> stderr)
if [ -e "$work/borders/res1.ckpt" ] || ! grep -q "removed the checkpoint 'res1.ckpt' of an earlier run" "$work/borders/stderr"; then
  echo "no-checkpoint run left the earlier checkpoint"; fail=1
fi
mkfifo "$work/borders/res1.ckpt"
status=0
(cd "$work/borders" && timeout 60 mpirun --oversubscribe --bind-to none -np 2 "$mpi" --resume > stdout 2> stderr) || status=$?
if [ "$status" -ne 1 ] || ! grep -q "^Error - checkpoint 'res1.ckpt' is not a regular file!$" "$work/borders/stdout"; then
  echo "FIFO checkpoint: status $status"; tail -3 "$work/borders/stdout"; fail=1
fi

# A checkpoint by the clock, long before the first save of the results:
# killed then, the run resumes to the uninterrupted run's files.
for d in clockref clock; do mkdir -p "$work/$d"; printf '%s\n' "$resumed" | sed 's/^PhotonNum .*/PhotonNum 1500000/' > "$work/$d/input.par"; done
(cd "$work/clockref" && "$velmor" --seed 5 --threads 2 --chunk 1000 > stdout)
(cd "$work/clock" && exec mpirun --oversubscribe --bind-to none -np 2 "$mpi" --seed 5 --chunk 1000 \
   --checkpoint-minutes 0.002 > stdout 2> stderr) &
runner=$!
for _ in $(seq 600); do [ -e "$work/clock/res1.ckpt" ] && break; sleep 0.02; done
for p in $(pgrep -P "$runner"); do kill -KILL "$p"; done
wait "$runner" || true
[ -e "$work/clock/res1I.vel" ] && { echo "clock: the run ended before its kill"; fail=1; }
(cd "$work/clock" && mpirun --oversubscribe --bind-to none -np 2 "$mpi" --resume > stdout) \
  || { echo "clock: resume failed"; tail -3 "$work/clock/stdout"; fail=1; }
for f in I.vel Q.vel U.vel V.vel I.err K.err .ckpt; do
  cmp -s <(tail -n +2 "$work/clockref/res1$f") <(tail -n +2 "$work/clock/res1$f") \
    || { echo "res1$f differs: clock"; fail=1; }
done
for d in chain1 chain2; do
  for f in {,_peel,_direct}{I.vel,Q.vel,U.vel,V.vel,I.err,Q.err,U.err,V.err,IQ.cov,IU.cov,IV.cov,QU.cov,K.err}; do
    [ -e "$work/resref/res1$f" ] || { echo "res1$f missing"; fail=1; }
    cmp -s <(tail -n +2 "$work/resref/res1$f") <(tail -n +2 "$work/$d/res1$f") \
      || { echo "res1$f differs: $d"; fail=1; }
  done
  cmp -s "$work/resref/res1.ckpt" "$work/$d/res1.ckpt" || { echo "res1.ckpt differs: $d"; fail=1; }
  cmp -s <(undated "$work/resref/res1_images.fits") <(undated "$work/$d/res1_images.fits") \
    || { echo "res1_images.fits differs: $d"; fail=1; }
done
[ $fail -eq 0 ] && echo "MPI runs match the threaded run, with a grid too; a stop on rank 1 is reported; resumed runs match"
exit $fail
