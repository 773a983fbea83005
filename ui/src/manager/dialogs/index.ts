// The record manager's dialogs, opened from code: each function mounts its dialog on demand,
// runs its flow (commands, messages) and resolves when the dialog closes. A null result
// means nothing was changed (cancelled, refused, or the command failed and was shown).
import type { PathChange } from '@/shell/paths'

// Row kinds of the manager: '' is empty space, '内嵌zt' a game inside a ztl library and
// 'cbr' a game inside a CBL library.
export type RowKind = '' | 'file' | 'folder' | '内嵌zt' | 'ztl' | 'cbl' | 'cbr'

// One row of the manager as the dialogs need it.
export interface ManagerItem {
  path: string
  name: string
  kind: RowKind
  // Entry index inside its library (library entries).
  id?: number | string
  // The row's `ext` of the listing ("内嵌zt" for library entries, else the extension).
  ext?: string
}

// What the page lends the dialogs. `refresh` is called wherever the page must list again
// (after a successful command, and after partial failures); the others are the main window's.
export interface DialogHooks {
  refresh?: () => void | Promise<void>
  renameOpenedPaths?: (changes: PathChange[], descendants?: boolean) => void
  notifyLibraryChanged?: () => void
}

export interface NewFolderOptions { parentPath: string; hooks?: DialogHooks }
export interface NewFolderResult { path: string }

// `clipboardCount` set: clipboard mode (the preview's game count; creates with ubb_batch_to_ztl).
export interface NewLibraryOptions { parentPath: string; clipboardCount?: number; hooks?: DialogHooks }
export interface NewLibraryResult { name: string; converted?: number }

export interface RenameOptions { item: ManagerItem; hooks?: DialogHooks }
export interface RenameResult { oldPath: string; newPath: string }

export type TargetMode = 'addToZtl' | 'moveToZtl' | 'moveToFolder'
export interface TargetPickerOptions {
  mode: TargetMode
  // The selection, or the current row when nothing is selected (copied on opening).
  items: ManagerItem[]
  currentPath: string
  hooks?: DialogHooks
}
// `ok` false: the command ran but failed (it was shown, the page refreshed).
// `clearSelection`: the page clears its selection; `goRoot`: the page goes to the record root.
export interface TargetPickerResult { target: string; ok: boolean; clearSelection: boolean; goRoot: boolean }

export interface PropertiesOptions { item: ManagerItem; hooks?: DialogHooks }
// `saved` true when something was saved; `path` / `name` are the row's values afterwards
// (a library entry takes its new title).
export interface PropertiesResult { saved: boolean; path: string; name: string }

export interface BulkPropertiesOptions { items: ManagerItem[]; hooks?: DialogHooks }
export interface BulkPropertiesResult { scanned: number; changed: number; errors: number }

export type ExportFormat = 'zt' | 'xqf' | 'dxq'
export interface ExportOptions { items: ManagerItem[]; format: ExportFormat; currentPath: string; hooks?: DialogHooks }
export interface ExportResult { exported: number; failed: number; folder: string }

export interface LibraryImportOptions { path: string }
export interface LibraryImportResult { path: string; folder: string }

const notYet = (): never => {
  throw new Error('not yet')
}

// The folder new folders and libraries go to: the current path, or at the root the record
// root's "/棋谱" folder.
export function creationFolder(currentPath: string, rootPath: string): string {
  return currentPath !== '' ? currentPath : rootPath.replace(/[\\/]+$/, '') + '/棋谱'
}

export function openNewFolderDialog(_o: NewFolderOptions): Promise<NewFolderResult | null> { return notYet() }
export function openNewLibraryDialog(_o: NewLibraryOptions): Promise<NewLibraryResult | null> { return notYet() }
export function openRenameDialog(_o: RenameOptions): Promise<RenameResult | null> { return notYet() }
export function renameLibraryEntry(_o: RenameOptions): Promise<RenameResult | null> { return notYet() }
export function openTargetPicker(_o: TargetPickerOptions): Promise<TargetPickerResult | null> { return notYet() }
export function openPropertiesDialog(_o: PropertiesOptions): Promise<PropertiesResult | null> { return notYet() }
export function openBulkPropertiesDialog(_o: BulkPropertiesOptions): Promise<BulkPropertiesResult | null> { return notYet() }
export function exportLibraryEntries(_o: ExportOptions): Promise<ExportResult | null> { return notYet() }
export function openLibraryImport(_o: LibraryImportOptions): Promise<LibraryImportResult | null> { return notYet() }
