# Sourced by the whole-program benches, so that they run on, and keep, the
# same captures: capture_for N prints the path of capgen's capture of N
# packets for $seed under $capture_dir. The generator is deterministic, so
# a capture is made once per count and seed, and again when the generator
# is newer than it. Needs capgen, capture_dir and seed.
capture_for() {
    local n=$1 file="$capture_dir/capgen-$1-seed$seed.pcap"
    mkdir -p "$capture_dir"
    if [ ! -s "$file" ] || [ "$capgen" -nt "$file" ]; then
        echo "$(basename "$0"): generating $file" >&2
        "$capgen" --packets "$n" --seed "$seed" -o "$file.tmp"
        mv "$file.tmp" "$file"
    fi
    echo "$file"
}
