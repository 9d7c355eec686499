# Bare libtorrent (Debian's python3-libtorrent) on 127.0.0.1 only, for the torrent benchmark.
#   /usr/bin/python3 lt_peer.py seed TORRENT FOLDER PORT [tcp|utp]
#       checks the data, prints "ready", seeds until killed; for each peer it
#       uploads to, one line when its first payload byte goes out:
#       "upload WALL_CLOCK_SECONDS TRANSPORT CLIENT". tcp (the default): no uTP at all.
#   /usr/bin/python3 lt_peer.py download TORRENT FOLDER PORT
#       prints the seconds the download took, then the seconds until its first payload byte
import sys
import time

import libtorrent as lt

mode, torrent, folder, port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
transport = sys.argv[5] if len(sys.argv) > 5 else 'tcp'
session = lt.session({
    'listen_interfaces': '127.0.0.1:' + port,
    'outgoing_interfaces': '127.0.0.1',
    'enable_dht': False,
    'enable_lsd': False,
    'enable_upnp': False,
    'enable_natpmp': False,
    'dht_bootstrap_nodes': '',
    'allow_multiple_connections_per_ip': True,
    'alert_mask': 0,
})
if mode == 'seed':
    # A seed box: libtorrent's preset for high-volume seeding. A tcp seeder
    # takes no uTP at all, as aria2c and many other clients: a downloader that
    # tries uTP first waits for that attempt to fail.
    session.apply_settings(lt.high_performance_seed())
    utp = transport == 'utp'
    session.apply_settings({'enable_outgoing_utp': utp, 'enable_incoming_utp': utp, 'alert_mask': 0})
params = lt.add_torrent_params()
params.ti = lt.torrent_info(torrent)
params.save_path = folder
start = time.monotonic()
handle = session.add_torrent(params)
# The seeder checks its data before the run: pieces are then served from the
# page cache, not hashed on first request.
first_byte = None
while True:
    status = handle.status()
    if first_byte is None and status.total_wanted_done > 0:
        first_byte = time.monotonic() - start
    if status.is_seeding:
        break
    time.sleep(0.02)
if mode == 'seed':
    print('ready', flush=True)
    # A peer is known by its address and port, which a reconnection changes:
    # the benchmark takes the first line after a downloader's start.
    served = set()
    utp_socket = 1 << 17  # peer_info::utp_socket, which the Python binding does not name
    while True:
        for peer in handle.get_peer_info():
            key = peer.ip
            if peer.total_upload > 0 and key not in served:
                served.add(key)
                kind = 'utp' if int(peer.flags) & utp_socket else 'tcp'
                client = peer.client.decode('utf-8', 'replace') if isinstance(peer.client, bytes) else peer.client
                print('upload %.3f %s %s' % (time.time(), kind, client.replace(' ', '_') or '?'), flush=True)
        time.sleep(0.005)
print('%.3f %.3f' % (time.monotonic() - start, first_byte or 0.0))
