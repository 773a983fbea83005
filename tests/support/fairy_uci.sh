#!/bin/sh
# UCI on top of fairy-stockfish's UCCI mode, which counts ranks 0 to 9 as Pikafish does.
sed -u -e 's/^uci$/ucci\nsetoption UCI_Variant xiangqi/' -e 's/^setoption name \(.*\) value \(.*\)$/setoption \1 \2/' | "${FAIRY_STOCKFISH:-/usr/games/fairy-stockfish}" | sed -u 's/^ucciok$/uciok/'
