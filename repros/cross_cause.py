#!/usr/bin/env python3
"""Two different group-10 commands sent back to back: is each one's log line
written?   cross_cause.py ROOT"""
import os, sys, time
sys.path.insert(0, "/work/wt/attack3/repros"); sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "repros-prev"))
from zsvc import Svc, settle, ask
from zhost import Host, frame
svc = Svc(sys.argv[1]); port = svc.start(wait_save=3)
h = Host(port); settle(h, 2)
mark = len(svc.text())
h.send(frame(0x100b02, bytes([0, 1]), 0x501, flags=0))  # delete of a custom split line screen 0 lacks
h.send(frame(0x100b03, bytes([0, 1]), 0x502, flags=0))  # load of the same
ask(h, 0x100b03, bytes([0, 2]), 0x503)                  # a round trip: both were taken
settle(h, 1)
grown = svc.text()[mark:]
for needle in ("SDeleteCustomLayerSplitLine groupIdx=0, id=1", "SLoadCustomLayerSplitLine groupIdx=0, id=1", "SLoadCustomLayerSplitLine groupIdx=0, id=2"):
    print(f"{needle:45s} {'logged' if needle in grown else 'MISSING'}")
print("--- log since:"); print(grown[:1500])
svc.stop()
