// The state store "chess" of a window: the games and boards by board id.
//
// A game's move map can hold many thousand nodes; it is kept out of Vue's deep reactivity
// (markRaw) and every change bumps the record's `version`, which views depend on.
import { defineStore } from 'pinia'
import { ElMessage } from 'element-plus'
import { invoke } from '@/platform'
import { isProxy, markRaw, toRaw } from 'vue'
import { INIT_FEN, applyMove, generateFen, parseFen, parseXY, pieceCode, type Piece, type Side } from '@/chess/fen'
import { emptyInfo, type GameInfo } from '@/chess/gameInfo'
import {
  ROOT, addMove, children, deleteLine, keptDisplayLine, parentMap, pathTo, promote, selectPath,
  type BranchSelections, type MoveMap,
} from '@/chess/moveTree'
import { generateNotation } from '@/chess/notation'
import { renamePath, type PathChange } from '@/shell/paths'

export interface GameRecord {
  moves: MoveMap
  activeSpanId: string
  currentMoveId: string
  branchSelections: BranchSelections
  filePath: string
  index: number | null
  info: GameInfo
  version: number
}
export interface EngineBoardState {
  isAnalyzing: boolean
  label: string
  icon: string
  engine: { red: boolean; black: boolean }
}
export interface BoardState {
  chessList: Piece[]
  currentMoveSide: Side
}

export interface XqfGame {
  name: string
  url: string
  date: string
  status: string
}

// The FEN of a board's position, made once per position: the engine, the cloud panel and the
// page read it on every step. Kept with the pieces it was made from and checked against them
// (no list made), so a position changed in place is written afresh.
const fenMemo = new WeakMap<Piece[], { side: string; at: string[]; fen: string }>()
function memoFen(pieces: Piece[], side: Side): string {
  const kept = fenMemo.get(toRaw(pieces))
  if (kept && kept.side === side && kept.at.length === 2 * pieces.length) {
    let same = true
    for (let i = 0; same && i < pieces.length; i++) same = kept.at[2 * i] === pieces[i].coordinate && kept.at[2 * i + 1] === pieces[i].src
    if (same) return kept.fen
  }
  const fen = generateFen(pieces, side)
  fenMemo.set(toRaw(pieces), { side, at: pieces.flatMap((p) => [p.coordinate, p.src]), fen })
  return fen
}

// A board's position as the store keeps it. The piece list is replaced with the whole position,
// never changed in place, so it is kept out of deep reactivity: every step makes 32 new pieces,
// and a proxy and a set of dependencies for each would cost more than the rest of the step.
function boardState(pieces: Piece[], side: Side): BoardState {
  return { chessList: isProxy(pieces) ? pieces : markRaw(pieces), currentMoveSide: side }
}

const rootNode = (fen: string) => ({ id: ROOT, from: '', to: '', piece: '', notation: '', note: '', fen, next: null })

export const useChessStore = defineStore('chess', {
  state: () => ({
    gameRecords: {} as Record<string, GameRecord>,
    chessBoards: {} as Record<string, BoardState>,
    dirty: {} as Record<string, boolean>,
    revisions: {} as Record<string, number>,
    flips: {} as Record<string, boolean>,
    analysisState: false,
    engineConfig: {} as Record<string, EngineBoardState>,
    showAnalysisTabs: true,
    isMuted: false,
    managerClipboard: [] as string[],
    pendingFenSearch: null as string | null,
    // The competitions of the game-record website (get_game_list) with their statuses.
    xqfGameList: [] as XqfGame[],
    parents: markRaw(new Map<string, Map<string, string>>()),
    branchy: markRaw(new Map<string, boolean>()),
  }),
  // Readers called many times on every step: plain functions (an action is wrapped for the
  // store's subscribers, which makes a few objects on every call).
  getters: {
    parentsOf(state) {
      return (boardId: string): Map<string, string> => {
        let p = state.parents.get(boardId)
        if (!p) state.parents.set(boardId, (p = parentMap(state.gameRecords[boardId]?.moves ?? {})))
        return p
      }
    },
    // The line shown on the board, kept from one read to the next while it stays the same (not
    // to be changed by the caller).
    line(): (boardId: string) => string[] {
      return (boardId) => {
        const rec = this.gameRecords[boardId]
        if (!rec) return [ROOT]
        // The selections are read raw: every change of them bumps `version`, which the views of
        // the line depend on, and tracking each key read would cost more than the walk itself.
        return keptDisplayLine(rec.moves, toRaw(rec.branchSelections), rec.activeSpanId, this.parentsOf(boardId))
      }
    },
    currentFen(state) {
      return (boardId: string): string => {
        const b = state.chessBoards[boardId]
        return b ? memoFen(b.chessList, b.currentMoveSide) : ''
      }
    },
    getActiveId(state) {
      return (boardId: string): string => state.gameRecords[boardId]?.activeSpanId ?? ROOT
    },
  },
  actions: {
    initializeBoard(boardId: string, fen?: string) {
      const start = fen && parseFen(fen) ? fen : INIT_FEN
      if (!this.chessBoards[boardId]) {
        const pos = parseFen(start)!
        this.chessBoards[boardId] = boardState(pos.chessList, pos.currentMoveSide)
      }
      if (!this.gameRecords[boardId]) {
        this.gameRecords[boardId] = {
          moves: markRaw({ [ROOT]: rootNode(start) }), activeSpanId: ROOT, currentMoveId: ROOT,
          branchSelections: {}, filePath: '', index: null, info: emptyInfo(), version: 0,
        }
      }
    },
    updateChessBoardsData(boardId: string, pieces: Piece[], side: Side) {
      this.chessBoards[boardId] = boardState(pieces, side)
    },
    // Puts a whole game on a board (moves, start position, information) at its root.
    loadGame(boardId: string, moves: MoveMap, info: GameInfo, filePath = '', index: number | null = null, known?: { parents: Map<string, string>; branchy: boolean }) {
      this.initializeBoard(boardId)
      const rec = this.gameRecords[boardId]
      rec.moves = markRaw(moves)
      rec.branchSelections = {}
      rec.filePath = filePath
      rec.index = index
      rec.info = { ...info, filePath }
      this.parents.delete(boardId)
      this.branchy.delete(boardId)
      if (known) {
        this.parents.set(boardId, known.parents)
        this.branchy.set(boardId, known.branchy)
      }
      this.goTo(boardId, ROOT)
    },
    cleanRecords(boardId: string, fen: string) {
      const rec = this.gameRecords[boardId]
      if (!rec) return
      rec.moves = markRaw({ [ROOT]: rootNode(fen) })
      rec.branchSelections = {}
      this.parents.delete(boardId)
      this.branchy.delete(boardId)
      this.goTo(boardId, ROOT)
    },
    // Whether any node of the board's game has more than one continuation.
    hasVariations(boardId: string): boolean {
      let b = this.branchy.get(boardId)
      if (b === undefined) {
        const moves = this.gameRecords[boardId]?.moves ?? {}
        b = false
        for (const id in moves) {
          const n = moves[id].next
          if (Array.isArray(n) && n.length > 1) {
            b = true
            break
          }
        }
        this.branchy.set(boardId, b)
      }
      return b
    },
    touch(boardId: string, structural = false) {
      const rec = this.gameRecords[boardId]
      if (structural) {
        this.parents.delete(boardId)
        this.branchy.delete(boardId)
      }
      if (rec) rec.version++
    },
    // Shows the position after the node.
    goTo(boardId: string, id: string): boolean {
      const rec = this.gameRecords[boardId]
      const node = rec?.moves[id]
      const pos = node && parseFen(node.fen)
      if (!rec || !pos) return false
      rec.activeSpanId = id
      rec.currentMoveId = id
      selectPath(rec.moves, rec.branchSelections, id, this.parentsOf(boardId))
      this.chessBoards[boardId] = boardState(pos.chessList, pos.currentMoveSide)
      rec.version++
      return true
    },
    step(boardId: string, where: 'first' | 'prev' | 'next' | 'last'): boolean {
      const rec = this.gameRecords[boardId]
      if (!rec) return false
      const line = this.line(boardId)
      const i = line.indexOf(rec.activeSpanId)
      const target = where === 'first' ? 0 : where === 'prev' ? i - 1 : where === 'next' ? i + 1 : line.length - 1
      if (target < 0 || target >= line.length || target === i) return false
      return this.goTo(boardId, line[target])
    },
    // Plays from → to at the active node: the same move already in the tree is followed,
    // another one becomes a variation. Answers the node id.
    playMove(boardId: string, from: string, to: string): string | null {
      const rec = this.gameRecords[boardId]
      const board = this.chessBoards[boardId]
      if (!rec || !board || !parseXY(from) || !parseXY(to)) return null
      const moving = board.chessList.find((p) => p.coordinate === from)
      if (!moving || moving.src[0] !== board.currentMoveSide) return null
      const after = applyMove(board.chessList, from, to)
      const side: Side = board.currentMoveSide === 'w' ? 'b' : 'w'
      const code = pieceCode(moving)
      const r = addMove(rec.moves, rec.activeSpanId, {
        from, to, piece: code, notation: generateNotation(from, to, code, board.chessList), fen: generateFen(after, side),
      })
      if (r.created) {
        this.touch(boardId, true)
        this.markDirty(boardId)
      }
      this.goTo(boardId, r.id)
      return r.id
    },
    deleteMove(boardId: string, id: string): boolean {
      const rec = this.gameRecords[boardId]
      if (!rec) return false
      const onLine = pathTo(rec.moves, rec.activeSpanId, this.parentsOf(boardId)).includes(id)
      const parent = deleteLine(rec.moves, rec.branchSelections, id)
      if (parent === null) return false
      this.touch(boardId, true)
      this.markDirty(boardId)
      if (onLine) this.goTo(boardId, parent)
      return true
    },
    promoteMove(boardId: string, id: string): boolean {
      const rec = this.gameRecords[boardId]
      if (!rec || !promote(rec.moves, id)) return false
      this.touch(boardId, true)
      this.markDirty(boardId)
      return true
    },
    setNote(boardId: string, id: string, note: string) {
      const node = this.gameRecords[boardId]?.moves[id]
      if (!node || node.note === note) return
      node.note = note
      this.touch(boardId)
      this.markDirty(boardId)
    },
    // The other continuations at the branch point that leads to the node.
    variationsAt(boardId: string, parentId: string): string[] {
      return children(this.gameRecords[boardId]?.moves[parentId])
    },
    markDirty(boardId: string) {
      this.revisions[boardId] = (this.revisions[boardId] ?? 0) + 1
      this.dirty[boardId] = true
    },
    markClean(boardId: string, revision?: number): boolean {
      if (revision !== undefined && revision !== (this.revisions[boardId] ?? 0)) return false
      this.dirty[boardId] = false
      return true
    },
    getBoardRevision(boardId: string): number {
      return this.revisions[boardId] ?? 0
    },
    getDirtyBoardIds(): string[] {
      return Object.keys(this.dirty).filter((k) => this.dirty[k])
    },
    isPractice(boardId: string): boolean {
      return Boolean(this.gameRecords[boardId]?.info?.practiceOnly)
    },
    renameGamePaths(changes: PathChange[], descendants = false): string[] {
      const changed: string[] = []
      for (const [boardId, rec] of Object.entries(this.gameRecords)) {
        if (rec.info?.practiceOnly || !rec.filePath) continue
        const next = renamePath(rec.filePath, changes, descendants)
        if (next === rec.filePath) continue
        const oldEntry = rec.filePath.split(/[\\/]/).pop()?.replace(/\.zt$/i, '')
        const newEntry = next.split(/[\\/]/).pop()?.replace(/\.zt$/i, '')
        if (/\.ztl[\\/]/i.test(next) && oldEntry !== newEntry && (rec.info.title === oldEntry || !this.dirty[boardId]))
          rec.info.title = newEntry ?? rec.info.title
        rec.filePath = next
        rec.info.filePath = next
        changed.push(boardId)
      }
      return changed
    },
    discardPracticeBoard(boardId: string) {
      delete this.gameRecords[boardId]
      delete this.chessBoards[boardId]
      delete this.dirty[boardId]
      delete this.revisions[boardId]
      this.parents.delete(boardId)
    },
    setBoardFlipState(boardId: string, flipped: boolean) {
      this.flips[boardId] = flipped
    },
    getBoardFlipState(boardId: string): boolean {
      return Boolean(this.flips[boardId])
    },
    clearBoardFlipState(boardId: string) {
      delete this.flips[boardId]
    },
    // ---- engine state of the boards ----
    engineState(boardId: string): EngineBoardState {
      if (!this.engineConfig[boardId]) this.engineConfig[boardId] = { isAnalyzing: false, label: '分析', icon: 'analysis', engine: { red: false, black: false } }
      // the reactive entry, so that changes through it are seen
      return this.engineConfig[boardId]
    },
    focusAnalysis(boardId: string | null) {
      if (boardId) this.engineState(boardId)
      for (const [id, st] of Object.entries(this.engineConfig)) {
        st.isAnalyzing = id === boardId
        st.label = st.isAnalyzing ? '停止' : '分析'
        st.icon = st.isAnalyzing ? 'stop' : 'analysis'
      }
      this.analysisState = Boolean(boardId)
    },
    // The root FEN and the coordinate moves of the line from the root to the node.
    buildEnginePosition(boardId: string, nodeId?: string): { rootFen?: string; moves?: string[] } {
      const rec = this.gameRecords[boardId]
      const id = nodeId ?? rec?.activeSpanId
      if (!rec || !id || id === ROOT) return {}
      const path = pathTo(rec.moves, id, this.parentsOf(boardId))
      const moves: string[] = []
      for (const n of path) {
        if (n === ROOT) continue
        const node = rec.moves[n]
        const a = node && parseXY(node.from)
        const b = node && parseXY(node.to)
        if (!a || !b) return {}
        moves.push(String.fromCharCode(97 + a[0]) + (9 - a[1]) + String.fromCharCode(97 + b[0]) + (9 - b[1]))
      }
      if (!moves.length || path[path.length - 1] !== id) return {}
      return { rootFen: rec.moves[ROOT].fen, moves }
    },
    async fetchXqfList() {
      try {
        const list = await invoke<XqfGame[]>('get_game_list')
        this.xqfGameList = Array.isArray(list) ? list : []
      } catch (e) {
        const text = e instanceof Error ? e.message : String(e)
        console.error('加载棋谱列表失败:', e)
        ElMessage.error(text.includes('NET_ERR:') ? '网络已断开，请检查网络连接后重试' : '加载棋谱列表失败，请稍后重试')
        this.xqfGameList = []
      }
    },
    // Starts the download of one competition; its end arrives as the "download" event.
    async startXqfDownload(name: string, url: string) {
      try {
        await invoke('download_xqf', { url, name })
      } catch (e) {
        ElMessage.error(e instanceof Error ? e.message : String(e))
      }
    },
    updateXqfGameStatue(name: string, status: string) {
      const item = this.xqfGameList.find((g) => g.name === name)
      if (item) item.status = status
    },
    requestFenSearch(fen: string) {
      this.pendingFenSearch = fen
    },
    consumeFenSearch(): string | null {
      const f = this.pendingFenSearch
      this.pendingFenSearch = null
      return f
    },
  },
})
