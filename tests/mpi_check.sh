#!/usr/bin/env bash
# velmor-mpi on 2 and 3 ranks writes the same result and error files (binned
# and peeled off) and images as velmor with the same seed and chunk size,
# given or by default, and the same standard output;
# a signal to one rank other than 0 stops the whole run, and rank 0 reports it.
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
args="--seed 11 --threads 2 --chunk 5000 --peel-off --images 7"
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
# The images, but for their DATE card.
undated() { sed 's/DATE    = .\{70\}//' "$1"; }
[ -s "$work/ref/m1_images.fits" ] || { echo "no images: ref"; fail=1; }
for d in np2 np3; do
  cmp -s <(undated "$work/ref/m1_images.fits") <(undated "$work/$d/m1_images.fits") \
    || { echo "m1_images.fits differs: $d"; fail=1; }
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
[ $fail -eq 0 ] && echo "MPI runs match the threaded run; a stop on rank 1 is reported"
exit $fail
