# A single-node Slurm cluster on 127.0.0.1 for one test (sourced after lib.sh): munged,
# slurmctld and slurmd in the foreground with a configuration, key and state of their own
# in a folder of their own below /tmp (their Unix sockets need paths of at most 107 bytes),
# on free ports; stopped by process id with the test's other daemons.
#   start_cluster CPUS     exports SLURM_CONF for sbatch, squeue, sinfo
start_cluster() {
  local cpus=$1 c host n
  c=$(mktemp -d /tmp/trelvox-slurm.XXXXXX)
  on_exit "rm -rf '$c'"
  cluster=$c
  host=$(hostname -s)
  mkdir -p "$c/munge" "$c/state" "$c/spool" "$c/log"
  chmod 0700 "$c/munge"
  mungekey --create --keyfile="$c/munge/munge.key" >/dev/null 2>&1 ||
    dd if=/dev/urandom of="$c/munge/munge.key" bs=1024 count=1 status=none
  chmod 0600 "$c/munge/munge.key"
  start_daemon munged "$c/log/munged.out" munged --foreground --force \
    --socket="$c/munge/munge.socket" --key-file="$c/munge/munge.key" \
    --pid-file="$c/munge/munged.pid" --log-file="$c/log/munged.log" --seed-file="$c/munge/munged.seed"
  for ((n = 0; n < 100; n++)); do
    [ -S "$c/munge/munge.socket" ] && break
    sleep 0.1
  done
  [ -S "$c/munge/munge.socket" ] || { cat "$c/log/munged.out" "$c/log/munged.log" >&2 2>/dev/null; fail "munged did not start"; }

  local ctld_port slurmd_port
  ctld_port=$(free_port)
  slurmd_port=$(free_port)
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
  cat >"$c/slurm.conf" <<CONF
ClusterName=trelvoxtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$c/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$c/state
SlurmdSpoolDir=$c/spool
SlurmctldPidFile=$c/slurmctld.pid
SlurmdPidFile=$c/slurmd.pid
SlurmctldLogFile=$c/log/slurmctld.log
SlurmdLogFile=$c/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MinJobAge=10
KillWait=5
SlurmctldTimeout=30
SlurmdTimeout=30
# the node counts as configured even on a machine with fewer cores than CPUs= says
SlurmdParameters=config_overrides
NodeName=trelvoxnode NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=1000 State=UNKNOWN
PartitionName=test Nodes=trelvoxnode Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$c/slurm.conf
  start_daemon slurmctld "$c/log/slurmctld.out" slurmctld -D -i -f "$c/slurm.conf"
  start_daemon slurmd "$c/log/slurmd.out" slurmd -D -N trelvoxnode -f "$c/slurm.conf"
  # the node is ready when the controller reports it idle
  for ((n = 0; n < 300; n++)); do
    if sinfo -h -N -o '%t' 2>/dev/null | grep -q '^idle'; then return 0; fi
    sleep 0.1
  done
  sinfo -N >&2 || true
  tail -n 20 "$c/log/slurmctld.log" "$c/log/slurmd.log" "$c/log/slurmctld.out" "$c/log/slurmd.out" >&2 2>/dev/null || true
  fail "the Slurm node did not come up"
}

# cluster_logs: the daemons' logs, for a failure
cluster_logs() {
  tail -n 30 "$cluster"/log/*.log >&2 2>/dev/null || true
}
