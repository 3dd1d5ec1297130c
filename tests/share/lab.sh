#!/bin/bash
# lab.sh: sourced by a test script that runs inside the share guest (see README.md). It gives:
#   setup                      the server (knfsd and samba sharing /srv/share, an ext4 on the second disk, at
#                              10.77.0.1 on bridge br0) and four stations c1..c4: each a network + mount + UTS
#                              namespace with its own veth (10.77.0.11-14), hostname, rpcbind and rpc.statd, so
#                              each is a separate NFS client (own lock state, own NFSv4 client id) and a
#                              separate SMB session. The guest has no network card: nothing leaves it.
#   cl STATION cmd...          run a command as that station ("host" runs it on the server itself)
#   mnt STATION nfs|smb OPTS   mount the share at /mnt/nfs or /mnt/smb in that station (e.g. vers=3, vers=4.2,
#                              vers=3.1.1,nosharesock)
#   umnt STATION nfs|smb       unmount it
#   newdir NAME                a fresh counter directory /srv/share/NAME as the server sees it
#   mopts STATION nfs|smb      the mount options in effect
set -u
START=${START:-000000100000}
LEASE=${LEASE:-15}
cl() { # cl CLIENT cmd...: run in a client's namespaces; "host" runs in the server's own
  local c=$1; shift
  if [ "$c" = host ]; then "$@"; else nsenter --net=/run/netns/$c --mount=/run/mntns/$c --uts=/run/utsns/$c -- "$@"; fi
}
mkclient() {
  local c=$1 ip=$2
  ip netns add "$c"
  touch /run/mntns/$c /run/utsns/$c
  nsenter --net=/run/netns/$c unshare --mount=/run/mntns/$c --uts=/run/utsns/$c --propagation private /bin/true
  ip link add v$c type veth peer name e0 netns "$c"
  ip link set v$c master br0 up
  ip -n "$c" addr add "$ip/16" dev e0
  ip -n "$c" link set e0 up
  ip -n "$c" link set lo up
  cl "$c" hostname "$c"
  cl "$c" bash -c 'mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib/nfs &&
    mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/rpc_pipefs /mnt/nfs /mnt/smb &&
    chown statd:nogroup /var/lib/nfs/sm /var/lib/nfs/sm.bak && rpcbind -w && rpc.statd --no-notify' || echo "client $c setup failed"
}
setup() {
  mkfs.ext4 -q -F -L share /dev/vdb && mount -o rw /dev/vdb /srv/share || echo "data disk failed"
  ip link set lo up
  ip link add br0 type bridge && ip addr add 10.77.0.1/16 dev br0 && ip link set br0 up
  mkdir -p /run/mntns /run/utsns
  mount --bind /run/mntns /run/mntns && mount --make-private /run/mntns
  for i in 1 2 3 4; do mkclient c$i 10.77.0.1$i; done
  # Short NFS grace and lease periods (the defaults are 90 s, and 50 s for NFSv3 locks), so that the restart and
  # cut-off cases fit in minutes; they set the lab's pace, not what is tested.
  printf '[nfsd]\ngrace-time=%s\nlease-time=%s\n' "$LEASE" "$LEASE" >> /etc/nfs.conf
  modprobe lockd && echo 10 > /proc/sys/fs/nfs/nlm_grace_period
  systemctl start nfs-server smbd || echo "servers failed to start"
  sleep 1
  echo "guest $(uname -r) cpus=$(nproc) nfs-utils=$(dpkg-query -W -f='${Version}' nfs-kernel-server) samba=$(dpkg-query -W -f='${Version}' samba) grace=$(cat /proc/fs/nfsd/nfsv4gracetime 2>/dev/null)s lease=$(cat /proc/fs/nfsd/nfsv4leasetime 2>/dev/null)s nlm_grace=$(cat /proc/sys/fs/nfs/nlm_grace_period)s"
}
mnt() { # mnt CLIENT nfs|smb OPTIONS
  local c=$1 kind=$2 opts=$3 rc
  if [ "$kind" = nfs ]; then cl "$c" mount -t nfs -o "$opts" 10.77.0.1:/srv/share /mnt/nfs; rc=$?
  else cl "$c" mount -t cifs //10.77.0.1/share /mnt/smb -o "username=root,password=root,$opts"; rc=$?; fi
  [ $rc = 0 ] || echo "mount $c $kind $opts FAILED rc=$rc" >&2
  return $rc
}
umnt() { cl "$1" umount "/mnt/$2" 2>/dev/null || cl "$1" umount -f "/mnt/$2" 2>/dev/null || cl "$1" umount -l "/mnt/$2"; }
newdir() { mkdir -p "/srv/share/$1" && printf '%s\r\n' "$START" > "/srv/share/$1/MAC.DAT" && chmod 666 "/srv/share/$1/MAC.DAT"; }
mopts() { cl "$1" awk -v m="/mnt/$2" '$2 == m { print $4 }' /proc/mounts; }

