#!/bin/sh
# Prints how many build and test jobs to run at once: the CPUs this process
# may use (its affinity mask, lowered by a cgroup CPU quota when a container
# sets one), but no more than one job per GiB of available memory, since the
# largest source files need about that much to compile. Always at least 1.

cpus=$(nproc 2>/dev/null || echo 1)

# A CPU quota of QUOTA microseconds every PERIOD allows QUOTA/PERIOD CPUs.
quota_cpus() {
  [ -n "$1" ] && [ -n "$2" ] && [ "$1" != max ] && [ "$1" -gt 0 ] 2>/dev/null && [ "$2" -gt 0 ] || return 0
  echo $((($1 + $2 - 1) / $2))
}
q=""
if [ -r /sys/fs/cgroup/cpu.max ]; then                     # cgroup v2
  read -r quota period </sys/fs/cgroup/cpu.max
  q=$(quota_cpus "$quota" "$period")
elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then      # cgroup v1
  q=$(quota_cpus "$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)" "$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us 2>/dev/null)")
fi
[ -n "$q" ] && [ "$q" -lt "$cpus" ] && cpus=$q

# Available memory in KiB: the kernel's estimate, lowered by what is left
# under a cgroup memory limit.
mem=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)
limit="" used=""
if [ -r /sys/fs/cgroup/memory.max ]; then                  # cgroup v2
  limit=$(cat /sys/fs/cgroup/memory.max) used=$(cat /sys/fs/cgroup/memory.current 2>/dev/null)
elif [ -r /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then   # cgroup v1
  limit=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes) used=$(cat /sys/fs/cgroup/memory/memory.usage_in_bytes 2>/dev/null)
fi
if [ -n "$limit" ] && [ "$limit" != max ] && [ -n "$used" ]; then
  # awk, because an unset v1 limit is close to 2^63 bytes.
  left=$(awk -v l="$limit" -v u="$used" 'BEGIN { d = (l - u) / 1024; if (d < 0) d = 0; printf "%d", d }')
  if [ -z "$mem" ] || awk -v a="$left" -v b="$mem" 'BEGIN { exit !(a < b) }'; then mem=$left; fi
fi

jobs=$cpus
if [ -n "$mem" ]; then
  by_mem=$((mem / 1048576))
  [ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
fi
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
echo "$jobs"
