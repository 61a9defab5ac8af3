#!/usr/bin/env python3
"""The demo's sample producer: what a producer publishes for the two programs, laid out as the
files that nginx serves, and a player folder configured for them.

    sample_producer.py <demo folder> <base URL of the server, ending in "/">

Under <demo folder>/storage, served from the base URL:
  api/player/snapshot_link_token_unique_instance.json   the web API's answer (producer_url = api/)
  bucket/snapshots/shop-17.json                         the snapshot document
  bucket/media/...                                      songs, spots, artworks, brand image
  bucket/tundrix/new01/tundrix_versions.json            the versions file (s3_url = bucket/)
  bucket/tundrix/new01/app_pt.zip                       the player package for language "pt"
and <demo folder>/player, a player folder: config.json, resources/app.asar of the installed
player, a stand-in SorvoPlayer, and files left from an earlier snapshot for the trim.

Every storage URL is published the way a producer publishes it: on the built-in bucket's URL
with a signature query. The programs drop the query and move the URL onto the player's s3_url.
"""
import json
import os
import random
import sys
import zipfile

demo, base = sys.argv[1], sys.argv[2]
storage = os.path.join(demo, "storage")
player = os.path.join(demo, "player")
bucket_https = "https://storage.example.com/sorvo-media/"  # the built-in bucket, https form
rng = random.Random(2071)


def put(path, data):
    full = os.path.join(storage, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def media(path, size):
    """Publishes a media file of `size` bytes under bucket/`path`; returns its published URL."""
    put("bucket/" + path, bytes(rng.getrandbits(8) for _ in range(size)))
    return bucket_https + path + "?sig=" + format(rng.getrandbits(32), "x")


# The snapshot document: the shop's current content. Only the keys below are read.
songs = [{"id": 3000 + i, "url": media(f"media/songs/{3000 + i}.mp3", 96_000 + 7_000 * i)}
         for i in range(8)]                                         # files/<id>.ruvo
spots = [{"id": 40 + i, "url": media(f"media/spots/{40 + i}.mp3", 24_000)}
         for i in range(3)]                                         # files/s<id>.ruvo
albums = [{"id": 700 + i, "artwork_url": media(f"media/art/{700 + i}.jpg", 6_000)}
          for i in range(4)]                                        # files/artworks/<id>.ruvo
albums.append(dict(albums[0]))  # the same album twice: fetched once
brand = {"id": 9, "thumb_url": media("media/brand/9.png", 12_000)}  # files/artworks/b<id>
snapshot = {"snapshot": {"timestamp": "2026-12-14T08:00:00Z", "songs": songs, "spots": spots,
                         "albums": albums, "brand": brand,
                         "player": {"cache_size": 19}}}             # files kept in the folder
put("bucket/snapshots/shop-17.json", json.dumps(snapshot, indent=2).encode())

# The web API's answer to GET <producer_url>player/snapshot_link_token_unique_instance.json
# ?instance_key=...&version=... with "Authorization: Bearer <token>". A real web API checks the
# token and may answer per shop; this static file answers every request alike.
put("api/player/snapshot_link_token_unique_instance.json",
    json.dumps({"url": bucket_https + "snapshots/shop-17.json?sig=demo"}).encode())

# The versions file: a new player for the installed 3.1.0; the file manager (2.71.08_x64) and
# the updater (2.71.07_x64) match no entry of their lists, so they stay.
versions = {"version": "3.2.0", "upgrade": ["3.1.0"],
            "version_fm": "2.71.08", "upgrade_fm": ["2.70."],
            "version_q9": "2.71.07", "upgrade_q9": ["2.70."]}
put("bucket/tundrix/new01/tundrix_versions.json", json.dumps(versions, indent=2).encode())
# The player package app_<language>.zip: flat, installed into resources/, "_pt.asar" becoming
# ".asar" (app_pt.asar is installed as app.asar).
with zipfile.ZipFile(os.path.join(storage, "bucket/tundrix/new01/app_pt.zip"), "w",
                     zipfile.ZIP_DEFLATED) as z:
    z.writestr("app_pt.asar", b"player 3.2.0 resources\n" * 64)

# The player folder.
os.makedirs(os.path.join(player, "resources"), exist_ok=True)
config = {"version": "3.1.0", "token": "demo-token-0123456789",
          "producer_url": base + "api/", "s3_url": base + "bucket/",
          "cache_url": "", "mimetype": "", "files_path": "", "language": "pt",
          "version_fm": "2.71.08_x64", "version_q9": "2.71.07_x64"}
with open(os.path.join(player, "config.json"), "w") as f:
    f.write(json.dumps(config, indent=2) + "\n")
with open(os.path.join(player, "resources", "app.asar"), "wb") as f:
    f.write(b"player 3.1.0 resources\n")
# A stand-in for the player, which the updater starts again at the end of its run.
stand_in = os.path.join(player, "SorvoPlayer")
with open(stand_in, "w") as f:
    f.write('#!/bin/sh\necho "player started in $(pwd) at $(date +%T)" >> player-started.txt\n')
os.chmod(stand_in, 0o755)
# Something left from an earlier snapshot, for the trim.
files = os.path.join(player, "files")
os.makedirs(os.path.join(files, "artworks"), exist_ok=True)
for name, size in [("artworks/650.ruvo", 5_000), ("2990.ruvo", 150_000), ("2991.ruvo", 90_000)]:
    with open(os.path.join(files, name), "wb") as f:
        f.write(b"\0" * size)
