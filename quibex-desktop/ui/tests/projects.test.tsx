import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DbRecoveryModal } from '../src/components/projects/db_recovery_modal';
import { ProjectsModal } from '../src/components/projects/projects_modal';
import { activeProjectId, consolidateNotice, deleteNotice, formatBytes, orphanDeleteLabel, projectCountText, usageText } from '../src/components/projects/projects_logic';
import { CommandContext } from '../src/components/view_commands';
import { uiWith } from './view_fixture';
import { asCall } from './contract_fixture';

describe('projects dialog texts', () => {
  it.each([
    [0, '0 MB'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [2560, '2 KB'], // a tie goes to the even digit
    [3584, '4 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.00 GB'],
  ])('formatBytes(%d) = %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it('delete notice, counts and usage', () => {
    expect(deleteNotice({ session: null, deleted_files: 0, freed_bytes: 0, kept_shared_files: 0 })).toBeNull();
    expect(deleteNotice({ session: null, deleted_files: 1, freed_bytes: 1536, kept_shared_files: 3 })).toBe(
      'Deleted 1 asset file from disk, freeing 2 KB. Kept 3 files still used by other projects.',
    );
    expect(deleteNotice({ session: null, deleted_files: 2, freed_bytes: 0, kept_shared_files: 0 })).toBe('Deleted 2 asset files from disk, freeing 0 MB.');
    expect(deleteNotice({ session: null, deleted_files: 0, freed_bytes: 0, kept_shared_files: 1 })).toBe('Kept 1 file still used by other projects.');
    expect(projectCountText(1)).toBe('1 project');
    expect(projectCountText(2)).toBe('2 projects');
    expect(usageText(0, 0)).toBe('no assets on disk');
    expect(usageText(1, 2048)).toBe('1 file · 2 KB');
    const list = [
      { id: 4, slot: 1, project_ref: 'PRJ:001', name: 'A', asset_file_count: 0, asset_bytes: 0 },
      { id: 7, slot: 2, project_ref: 'PRJ:002', name: 'B', asset_file_count: 0, asset_bytes: 0 },
    ];
    expect(activeProjectId(list, 'B')).toBe(7);
    expect(activeProjectId(list, 'C')).toBeNull();
  });
});

describe('media maintenance texts', () => {
  it('consolidation notice words and the delete button label', () => {
    const r = { consolidated_path: '/d/consolidated/a.wav', buttons_relinked: 1, tracks_relinked: 0, paths_relinked: 1, moved_to_orphaned: 1, verified: true };
    expect(consolidateNotice(r)).toBe('Consolidated 1 reference into /d/consolidated/a.wav; 1 leftover copy moved to the orphaned folder.');
    expect(consolidateNotice({ ...r, buttons_relinked: 0, moved_to_orphaned: 0 })).toBe(
      'Consolidated 0 references into /d/consolidated/a.wav; 0 leftover copies moved to the orphaned folder.',
    );
    expect(orphanDeleteLabel(1, 2048, false)).toBe('Move 1 file (2 KB) to the Trash');
    expect(orphanDeleteLabel(3, 0, true)).toBe('Really move 3 files to the Trash? Click again to confirm');
  });
});

// A scan report with one orphaned file and `referenced` referenced (and hashed) files.
const orphanReport = (file: { path: string; size_bytes: number; in_orphaned_folder: boolean }, referenced: number) => ({
  duplicate_groups: [],
  orphaned_files: [file],
  referenced_count: referenced,
  hashed_count: referenced,
  duplicate_bytes: 0,
  orphaned_bytes: file.size_bytes,
});

// The dialogs' tests each render into an element of their own, removed after the test.
let root: HTMLElement;
function withRoot() {
  beforeEach(() => {
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(() => {
    render(null, root);
    root.remove();
  });
}
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe('ProjectsModal', () => {
  withRoot();

  const mount = async (projects: unknown[], calls: [string, unknown][] = [], answers: Record<string, (a: unknown) => unknown> = {}) => {
    const ui = uiWith({ show_projects: true, session_info: { project_name: 'Show' } });
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      if (name === 'list_projects') return projects;
      if (answers[name]) return answers[name](args);
      return null;
    };
    await act(() =>
      render(
        <CommandContext.Provider value={asCall(call)}>
          <ProjectsModal ui={ui} />
        </CommandContext.Provider>,
        root,
      ),
    );
    await flush();
    return ui;
  };
  const entry = (id: number, name: string, files = 0) => ({ id, slot: id, project_ref: `PRJ:00${id}`, name, asset_file_count: files, asset_bytes: files * 1024 });
  const buttonByText = (t: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.includes(t))!;

  it('one project: singular subtitle, no Delete; the open project is marked by name', async () => {
    await mount([entry(1, 'Show')]);
    expect(root.querySelector('[data-testid="projects-count"]')!.textContent).toBe('1 project');
    expect(root.querySelector('[title="Delete"]')).toBeNull();
    expect(root.querySelector('[data-testid="project-row"]')!.getAttribute('data-active')).toBe('true');
    expect(root.textContent).toContain('no assets on disk');
  });

  it('a failed Save keeps the form and shows the error; Escape closes', async () => {
    const ui = await mount([entry(1, 'Show'), entry(2, 'Other', 2)], [], {
      create_project: () => {
        throw new Error('Project name cannot be empty');
      },
    });
    expect(root.textContent).toContain('2 files · 2 KB');
    await act(() => buttonByText('New Project').click());
    await act(() => buttonByText('Save').click());
    await flush();
    expect(root.querySelector('[data-testid="projects-error"]')!.textContent).toBe('Project name cannot be empty');
    expect(root.querySelector('[data-testid="project-name-input"]')).not.toBeNull();
    await act(() => { document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); });
    expect(ui.value.show_projects).toBe(false);
  });

  it('the media view scans, arms the orphan delete, and a rescan disarms it', async () => {
    const calls: [string, unknown][] = [];
    const report = orphanReport({ path: '/d/orphaned/x.wav', size_bytes: 1024, in_orphaned_folder: true }, 2);
    await mount([entry(1, 'Show')], calls, { scan_media_library: () => report, delete_orphaned_files: () => ({ moved_to_trash: 1, bytes: 1024, refused: [] }) });
    await act(() => buttonByText('Scan Media Library').click());
    await flush();
    expect(root.textContent).toContain('2 referenced files · 2 content-hashed');
    expect(root.textContent).toContain('No duplicate media found.');
    expect(root.textContent).toContain('orphaned');
    const del = () => root.querySelector('[data-testid="orphan-delete"]') as HTMLElement;
    await act(() => del().click());
    expect(del().textContent).toBe('Really move 1 file to the Trash? Click again to confirm');
    await act(() => buttonByText('Rescan').click());
    await flush();
    expect(del().textContent).toBe('Move 1 file (1 KB) to the Trash');
    await act(() => del().click());
    await act(() => del().click());
    await flush();
    expect(calls).toContainEqual(['delete_orphaned_files', { paths: ['/d/orphaned/x.wav'] }]);
    expect(root.querySelector('[data-testid="projects-notice"]')!.textContent).toBe('1 orphaned file (1 KB) moved to the Trash.');
    await act(() => buttonByText('Back to projects').click());
    expect(root.querySelectorAll('[data-testid="project-row"]').length).toBe(1);
  });

  it('after a start-up recovery nothing is chosen until the user chooses; what stayed is named', async () => {
    const calls: [string, unknown][] = [];
    const report = {
      ...orphanReport({ path: '/d/library/a.wav', size_bytes: 1024, in_orphaned_folder: false }, 0),
      recovery_lost_rows: true,
    };
    report.orphaned_files.push({ path: '/d/library/b.wav', size_bytes: 2048, in_orphaned_folder: false });
    report.orphaned_bytes = 3072;
    await mount([entry(1, 'Show')], calls, {
      scan_media_library: () => report,
      delete_orphaned_files: () => ({ moved_to_trash: 0, bytes: 0, refused: [{ path: '/d/library/b.wav', reason: 'the program is still writing it' }] }),
    });
    await act(() => buttonByText('Scan Media Library').click());
    await flush();
    expect(root.querySelector('[data-testid="orphans-recovery-warning"]')!.textContent).toContain('Nothing is selected');
    const boxes = () => [...root.querySelectorAll('[data-testid="orphan-choice"]')] as HTMLInputElement[];
    expect(boxes().map((b) => b.checked)).toEqual([false, false]);
    const del = () => root.querySelector('[data-testid="orphan-delete"]') as HTMLButtonElement;
    expect(del().disabled).toBe(true);
    expect(del().textContent).toBe('Move 0 files (0 MB) to the Trash');
    // The user chooses one file: only that one is sent.
    await act(() => boxes()[1].click());
    expect(boxes().map((b) => b.checked)).toEqual([false, true]);
    expect(del().disabled).toBe(false);
    expect(del().textContent).toBe('Move 1 file (2 KB) to the Trash');
    await act(() => del().click());
    await act(() => del().click());
    await flush();
    expect(calls).toContainEqual(['delete_orphaned_files', { paths: ['/d/library/b.wav'] }]);
    // The file that stayed is named with its reason.
    expect(root.querySelector('[data-testid="projects-error"]')!.textContent).toBe(
      '1 file not moved: /d/library/b.wav (the program is still writing it)',
    );
  });

  it('without a recovery every orphan is chosen; a folder of another database lists none and says why', async () => {
    let report: Record<string, unknown> = orphanReport({ path: '/d/library/a.wav', size_bytes: 1024, in_orphaned_folder: false }, 0);
    await mount([entry(1, 'Show')], [], { scan_media_library: () => report });
    await act(() => buttonByText('Scan Media Library').click());
    await flush();
    expect(([...root.querySelectorAll('[data-testid="orphan-choice"]')] as HTMLInputElement[]).map((b) => b.checked)).toEqual([true]);
    expect(root.querySelector('[data-testid="orphans-recovery-warning"]')).toBeNull();
    report = {
      ...orphanReport({ path: '/x', size_bytes: 0, in_orphaned_folder: false }, 0),
      orphaned_files: [],
      orphans_withheld: 'The data folder /d belongs to another Quibex database (/other/quibex.db): its media is not this library\'s',
    };
    await act(() => buttonByText('Rescan').click());
    await flush();
    expect(root.querySelector('[data-testid="orphans-withheld"]')!.textContent).toContain('belongs to another Quibex database');
    expect(root.querySelector('[data-testid="orphan-delete"]')).toBeNull();
  });

  it('Repair Database reports the restored count as a success, a failure in the red line', async () => {
    let fail = true;
    await mount([entry(1, 'Show')], [], {
      repair_database: () => {
        if (fail) throw new Error('database path is not available');
        return { restored: ['Show', 'Two'], session: { project_name: 'Show' } };
      },
    });
    await act(() => buttonByText('Repair Database').click());
    await flush();
    expect(root.querySelector('[data-testid="projects-error"]')!.textContent).toBe('database path is not available');
    fail = false;
    await act(() => buttonByText('Repair Database').click());
    await flush();
    expect(root.querySelector('[data-testid="projects-error"]')).toBeNull();
    expect(root.querySelector('[data-testid="projects-notice"]')!.textContent).toBe('Database repaired. 2 projects restored.');
  });

  it('Repair Database of a database without damage says nothing needed repair, in the right number', async () => {
    await mount([entry(1, 'Show')], [], {
      repair_database: () => ({ restored: ['Show'], slot_losses: [], nothing_to_repair: true, session: { project_name: 'Show' } }),
    });
    await act(() => buttonByText('Repair Database').click());
    await flush();
    expect(root.querySelector('[data-testid="projects-notice"]')!.textContent).toBe(
      'Nothing needed repair: no damage was found in the database (1 project checked).',
    );
  });

  it('Repair Database names every project that came back with fewer slots, and by how much', async () => {
    await mount([entry(1, 'Show')], [], {
      repair_database: () => ({
        restored: ['Show', 'Two'],
        slot_losses: [{ project: 'Two', before: 10, after: 8 }],
        session: { project_name: 'Show' },
      }),
    });
    await act(() => buttonByText('Repair Database').click());
    await flush();
    expect(root.querySelector('[data-testid="projects-notice"]')!.textContent).toBe(
      'Database repaired. 2 projects restored. Slots lost: \u201cTwo\u201d 2 of 10 (10 \u2192 8).',
    );
  });

  it('the recovery dialog restores, closes and reports; a failure keeps it open', async () => {
    let fail = true;
    const ui = uiWith({ db_recovery_notice: 'Project could not be saved: disk I/O error' });
    const call = async (name: string) => {
      if (name === 'recover_database') {
        if (fail) throw new Error('database path is not available');
        return 'Database repaired successfully.';
      }
      return null;
    };
    await act(() =>
      render(
        <CommandContext.Provider value={asCall(call)}>
          <DbRecoveryModal ui={ui} />
        </CommandContext.Provider>,
        root,
      ),
    );
    expect(root.textContent).toContain('Project could not be saved: disk I/O error');
    await act(() => buttonByText('Restore Database').click());
    await flush();
    expect(ui.value.db_recovery_notice).not.toBeNull();
    expect(ui.value.notice_message).toBe('Database recovery failed: database path is not available\n\nPlease close Quibex and restore a backup manually.');
    fail = false;
    await act(() => buttonByText('Restore Database').click());
    await flush();
    expect(ui.value.db_recovery_notice).toBeNull();
    // A plain success is shown as one, in place of the failure's notice.
    expect(ui.value.success_message).toBe('Database repaired successfully.');
    expect(ui.value.notice_message).toBeNull();
  });

  it('a recovery that had to leave something behind says so in the notice banner', async () => {
    const note = 'Database was corrupted (structural corruption detected). 1 project recovered. Backup saved at /d/quibex.db.bak.20260101_120000.';
    const ui = uiWith({ db_recovery_notice: 'Project could not be saved: database disk image is malformed' });
    await act(() =>
      render(
        <CommandContext.Provider value={asCall(async () => note)}>
          <DbRecoveryModal ui={ui} />
        </CommandContext.Provider>,
        root,
      ),
    );
    await act(() => buttonByText('Restore Database').click());
    await flush();
    expect([ui.value.db_recovery_notice, ui.value.notice_message, ui.value.success_message]).toEqual([null, note, null]);
  });

  it('a failed figure read and a failed orphan deletion show their reasons', async () => {
    const report = orphanReport({ path: '/d/library/x.wav', size_bytes: 1024, in_orphaned_folder: false }, 0);
    await mount([entry(1, 'Show'), entry(2, 'Other', 1)], [], {
      get_project_asset_stats: () => {
        throw new Error('database disk image is malformed');
      },
      scan_media_library: () => report,
      delete_orphaned_files: () => {
        throw new Error('the deletion job could not start');
      },
    });
    await act(() => (root.querySelectorAll('[title="Delete"]')[1] as HTMLElement).click());
    await flush();
    // The question still comes, without the files check box, and says why.
    expect(root.textContent).toContain('Delete PRJ:002 — "Other"?');
    expect(root.querySelector('[data-testid="project-delete-files"]')).toBeNull();
    expect(root.querySelector('[data-testid="projects-error"]')!.textContent).toBe('database disk image is malformed');
    await act(() => buttonByText('Cancel').click());
    await act(() => buttonByText('Scan Media Library').click());
    await flush();
    const del = () => root.querySelector('[data-testid="orphan-delete"]') as HTMLElement;
    await act(() => del().click());
    await act(() => del().click());
    await flush();
    // The rescan that follows keeps the reason on the error line.
    expect(root.querySelector('[data-testid="projects-error"]')!.textContent).toBe('the deletion job could not start');
    expect(root.querySelector('[data-testid="projects-notice"]')!.textContent).toBe('0 orphaned files (0 MB) moved to the Trash.');
  });

  it('Delete asks with the exclusive files and sends the choice', async () => {
    const calls: [string, unknown][] = [];
    await mount([entry(1, 'Show'), entry(2, 'Other', 1)], calls, {
      get_project_asset_stats: () => ({ exclusive_count: 1, exclusive_bytes: 1536 }),
      delete_project: () => ({ session: { project_name: 'Show' }, deleted_files: 1, freed_bytes: 1536, kept_shared_files: 0 }),
    });
    await act(() => (root.querySelectorAll('[title="Delete"]')[1] as HTMLElement).click());
    await flush();
    expect(root.textContent).toContain('Delete PRJ:002 — "Other"?');
    expect(root.textContent).toContain('Also delete 1 audio file from disk (2 KB)');
    await act(() => (root.querySelector('[data-testid="project-delete-files"]') as HTMLInputElement).click());
    expect(root.textContent).toContain('This cannot be undone.');
    await act(() => buttonByText('Keep numbers').click());
    await flush();
    expect(calls).toContainEqual(['delete_project', { project_id: 2, renumber: false, delete_media: true }]);
    expect(root.querySelector('[data-testid="projects-notice"]')!.textContent).toBe('Deleted 1 asset file from disk, freeing 2 KB.');
  });
});

describe('record dialog', () => {
  it('phase texts, time, gain and level colours', async () => {
    const { actionButton, countInDigit, gainText, levelColour, recordTimeText } = await import('../src/components/record/record_logic');
    const st = (phase: number, count_in_remaining: number | null = null) => ({
      device_name: 'Mic',
      count_in_remaining,
      elapsed_secs: 0,
      level: 0,
      sample_rate: 48000,
      channels: 1,
      phase,
    });
    expect(actionButton(st(0)).label).toBe('● Record');
    expect(actionButton(st(1, 2.2))).toMatchObject({ label: '● Starting in 3…', enabled: false });
    expect(countInDigit(st(1, 0.01))).toBe(1);
    expect(actionButton(st(2)).label).toBe('■ Stop & Save');
    expect(actionButton(st(3))).toMatchObject({ label: 'Saving…', enabled: false });
    expect(actionButton(null)).toMatchObject({ label: 'Saving…', enabled: false });
    expect(recordTimeText(61.239)).toBe('01:01.23');
    expect(recordTimeText(-1)).toBe('00:00.00');
    expect(gainText(0)).toBe('Muted');
    expect(gainText(1)).toBe('+0.0 dB');
    expect(gainText(2)).toBe('+6.0 dB');
    expect(gainText(0.5)).toBe('-6.0 dB');
    expect([levelColour(0.3), levelColour(0.7), levelColour(0.71)]).toEqual(['#22c55e', '#eab308', '#ef4444']);
  });
});

describe('RecordModal', () => {
  withRoot();
  const armed = (input_device: string | null) => ({
    device_name: input_device ?? 'Built-in',
    input_device,
    count_in_remaining: null,
    elapsed_secs: 0,
    level: 0,
    sample_rate: 48000,
    channels: 1,
    phase: 0,
    button_idx: 3,
  });

  it('shows the input the recorder is armed on as the program tells it, also when another page changed it', async () => {
    const { RecordModal } = await import('../src/components/record/record_modal');
    const answers: Record<string, unknown> = {
      get_record_input_gain: 1,
      get_record_count_in: true,
      // Older than the passes: the recorder was armed on Desk before another page switched it.
      get_record_input_device: 'Desk',
      get_audio_input_devices: [{ name: 'Desk' }, { name: 'USB' }],
    };
    const calls: [string, Record<string, unknown>][] = [];
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      return answers[name] ?? null;
    };
    const ui = uiWith({ record_slot: 3, recording_status: armed('USB') });
    await act(() =>
      render(
        <CommandContext.Provider value={asCall(call)}>
          <RecordModal ui={ui} slot={3} />
        </CommandContext.Provider>,
        root,
      ),
    );
    await flush();
    const select = () => root.querySelector('[data-testid="record-device"]') as HTMLSelectElement;
    expect(select().value).toBe('USB');
    // Another page switches to Desk, then to the system default: this one follows each.
    for (const [told, shown] of [['Desk', 'Desk'], [null, '']] as const) {
      await act(() => {
        ui.value = { ...ui.value, recording_status: armed(told) };
      });
      await flush();
      expect(select().value).toBe(shown);
    }
    // Here: a listed input, then the system default, which clears the stored choice first.
    for (const value of ['USB', '']) {
      await act(() => {
        select().value = value;
        select().dispatchEvent(new Event('change', { bubbles: true }));
      });
      await flush();
    }
    expect(calls.filter(([n]) => n === 'switch_recording_input' || n === 'set_record_input_device')).toEqual([
      ['switch_recording_input', { slot: 3, input_device: 'USB' }],
      ['set_record_input_device', { device: null }],
      ['switch_recording_input', { slot: 3 }],
    ]);
    expect(select().value).toBe('');
  });

  it('says when the arm kept the recorder but not the input choice, and keeps the controls', async () => {
    const { RecordModal } = await import('../src/components/record/record_modal');
    for (const [save_error, shown] of [
      ['database or disk is full. The change is kept and is written once the database takes it.', true],
      [null, false],
    ] as const) {
      const call = async (name: string) => {
        if (name === 'start_recording_monitor') return { armed: true, save_error };
        if (name === 'get_audio_input_devices') return [];
        return null;
      };
      const ui = uiWith({ record_slot: 3, recording_status: null });
      await act(() =>
        render(
          <CommandContext.Provider value={asCall(call)}>
            <RecordModal ui={ui} slot={3} />
          </CommandContext.Provider>,
          root,
        ),
      );
      await flush();
      await act(() => {
        ui.value = { ...ui.value, recording_status: armed(null) };
      });
      await flush();
      const note = root.querySelector('[data-testid="record-save-note"]');
      expect(note?.textContent ?? null).toBe(shown ? `Armed, but the input choice is not saved: ${save_error}` : null);
      expect(root.querySelector('[data-testid="record-error"]')).toBeNull();
      expect(root.querySelector('[data-testid="record-action"]')?.textContent).toBe('● Record');
      await act(() => render(null, root));
    }
  });
});

describe('audit viewer cells', () => {
  it('time, kind label, clip/event, loop and message cells', async () => {
    const { auditCells, counterText, timeOfDay } = await import('../src/components/audit/audit_logic');
    expect(timeOfDay(999)).toBe('00:00:00.99');
    expect(timeOfDay(86400000 + 50587250)).toBe('14:03:07.25');
    const base = { timestamp_unix_ms: 250, kind: 'event_triggered', source: 'ui', message: '' };
    expect(auditCells({ ...base, clip_ref: 'ID:001', button_name: 'Intro', loop_count: 3, stop_reason: 'fade' })).toEqual([
      '00:00:00.25', 'Event', 'ui', 'ID:001 | Intro', '', '', '#3', '', 'fade',
    ]);
    expect(auditCells({ ...base, message: 'stopped', stop_reason: 'user', loop_entry_secs: 1.5, loop_exit_secs: 4, playlist_id: 7, gang_names: ['A', 'B'] }).slice(5)).toEqual([
      '7', '1.50->4.00', 'A, B', 'stopped (user)',
    ]);
    expect(auditCells({ ...base, loop_count: 2, loop_entry_secs: 1, loop_exit_secs: 2 })[6]).toBe('#2 1.00->2.00');
    expect(counterText(0, 0)).toBe('0 / 0 entries');
  });
});

describe('AuditModal', () => {
  withRoot();
  const rows = (from: number, n: number) =>
    Array.from({ length: n }, (_, i) => ({ timestamp_unix_ms: from - i, kind: 'clip_start', source: 'ui', message: `m${from - i}`, gang_names: [] }));

  it('pages through the log by entry number as the body scrolls, and stops at the end', async () => {
    const { AuditModal } = await import('../src/components/audit/audit_modal');
    const calls: Record<string, unknown>[] = [];
    const pages: Record<string, unknown> = {
      first: { total: 450, matched: 450, sources: ['ui'], rows: rows(450, 200), next: 1000 },
      1000: { total: 0, matched: 0, sources: [], rows: rows(250, 200), next: 800 },
      800: { total: 0, matched: 0, sources: [], rows: rows(50, 50), next: null },
    };
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      if (name !== 'get_audit_log_view') return null;
      calls.push(args);
      return pages[args.before === undefined ? 'first' : String(args.before)];
    };
    await act(() =>
      render(
        <CommandContext.Provider value={asCall(call)}>
          <AuditModal ui={uiWith({ show_audit_log: true })} />
        </CommandContext.Provider>,
        root,
      ),
    );
    await flush();
    const body = root.querySelector('[data-testid="audit-body"]')!;
    const scroll = async () => {
      await act(() => {
        body.dispatchEvent(new Event('scroll'));
      });
      await flush();
    };
    expect(calls).toEqual([{ kind: 'all', source: 'all', cart: '', search: '', count: 200 }]);
    await scroll();
    await scroll();
    await scroll();
    expect(calls.map((c) => c.before)).toEqual([undefined, 1000, 800]);
    expect(root.querySelectorAll('[data-testid="audit-row"]').length).toBe(450);
    // The counts come with the first page and stay.
    expect(root.querySelector('[data-testid="audit-counter"]')!.textContent).toBe('450 / 450 entries');
  });
});
