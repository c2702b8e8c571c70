// "Stem Queue": a window onto the stem separation queue. It copies the queue every 500 ms while
// it is open and lists the running job, the waiting jobs and the finished ones; its only change
// to the show is withdrawing the waiting jobs of a clip.
import type { Signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { DialogFrame } from '../dialogs/dialog_frame';
import { renderOnChange } from '../controls/render_on_change';
import {
  EMPTY_QUEUE,
  JOB_STATUS,
  historyNewestFirst,
  jobSubtitle,
  jobTitle,
  readQueue,
  sameJob,
  type QueueSnapshot,
  type StemJob,
} from './stem_queue_logic';
import { quietRead, perform, useCommands } from '../view_commands';

export const QUEUE_POLL_MS = 500;

const CARD_EXTRA = 'max-height:80vh;padding:0;gap:0;';
const BLOCK_LABEL = 'font-size:12px;font-weight:600;';

interface JobCardProps {
  job: StemJob;
  is_running: boolean;
}

function JobCardView(props: JobCardProps) {
  const call = useCommands();
  const { job } = props;
  const { label, colour } = JOB_STATUS[job.status];
  return (
    <div
      data-role="job-card"
      data-source-slot={String(job.source_slot)}
      style="display:flex;flex-direction:column;gap:6px;padding:10px 12px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.07);border-radius:10px;"
    >
      <div style="display:flex;justify-content:space-between;align-items:center;gap:8px;">
        <div style="display:flex;align-items:center;gap:8px;min-width:0;">
          <span class="ms ms-outline" style={`font-size:16px;color:${colour};flex-shrink:0;`}>
            graphic_eq
          </span>
          <div style="display:flex;flex-direction:column;min-width:0;">
            <span data-role="job-title" style="font-size:12px;font-weight:600;color:#d0d0e8;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;">
              {jobTitle(job)}
            </span>
            <span data-role="job-subtitle" style="font-size:11px;color:#606068;">
              {jobSubtitle(job)}
            </span>
          </div>
        </div>
        <div style="display:flex;align-items:center;gap:8px;flex-shrink:0;">
          <span data-role="job-status" style={`font-size:11px;font-weight:600;color:${colour};`}>
            {label}
          </span>
          {job.status === 0 ? (
            <button
              type="button"
              title="Cancel"
              aria-label="Cancel"
              style="background:none;border:none;color:#606068;padding:2px;cursor:pointer;display:flex;align-items:center;"
              onClick={() => void perform(call, 'cancel_queued_stem_jobs', { source_slot: job.source_slot })}
            >
              <span class="ms ms-outline" style="font-size:16px;">
                cancel
              </span>
            </button>
          ) : null}
        </div>
      </div>
      {job.status === 1 || props.is_running ? (
        <div style="display:flex;flex-direction:column;gap:4px;">
          <div style="height:4px;background:rgba(255,255,255,0.06);border-radius:2px;overflow:hidden;">
            <div
              data-role="job-progress"
              style={`height:100%;width:${job.progress}%;background:${colour};border-radius:2px;transition:width 0.2s ease;`}
            />
          </div>
          <span data-role="job-text" style="font-size:11px;color:#808090;">
            {job.status_text}
          </span>
        </div>
      ) : null}
      {job.error !== null ? (
        <span data-role="job-error" style="font-size:11px;color:#ef4444;">
          {job.error}
        </span>
      ) : null}
    </div>
  );
}

// A card is drawn again only when its job or its flag changes.
export const JobCard = renderOnChange<JobCardProps>((a, b) => a.is_running === b.is_running && sameJob(a.job, b.job), JobCardView);

export function StemQueueModal(props: { ui: Signal<UiState> }) {
  const call = useCommands();
  const [queue, setQueue] = useState<QueueSnapshot>(EMPTY_QUEUE);

  useEffect(() => {
    let live = true;
    void (async () => {
      while (live) {
        const raw = await quietRead(call, 'get_ai_queue');
        if (!live) return;
        // A failed read keeps the last copy.
        if (raw !== undefined) setQueue(readQueue(raw));
        await new Promise((r) => setTimeout(r, QUEUE_POLL_MS));
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const close = () => {
    props.ui.value = { ...props.ui.value, show_stem_queue: false };
  };
  const header = (
    <div style="height:52px;flex-shrink:0;display:flex;align-items:center;justify-content:space-between;padding:0 20px;border-bottom:1px solid rgba(255,255,255,0.07);">
      <span style="font-size:14px;font-weight:700;color:#d0d0e8;">Stem Queue</span>
      <button
        type="button"
        title="Close"
        aria-label="Close"
        style="background:none;border:none;color:#606068;padding:4px;cursor:pointer;display:flex;align-items:center;"
        onClick={close}
      >
        <span class="ms" style="font-size:20px;">
          close
        </span>
      </button>
    </div>
  );
  const empty = queue.running === null && queue.queued.length === 0 && queue.history.length === 0;
  return (
    <DialogFrame testid="stem-queue" icon="graphic_eq" iconColour="#5eead4" title="Stem Queue" header={header} width={480} cardExtra={CARD_EXTRA} onDismiss={close}>
      <div style="flex:1;min-height:0;overflow-y:auto;padding:20px;display:flex;flex-direction:column;gap:16px;">
        {queue.running !== null ? (
          <div data-testid="queue-running" style="display:flex;flex-direction:column;gap:8px;">
            <span style={`${BLOCK_LABEL}color:#5eead4;`}>Running</span>
            <JobCard job={queue.running} is_running={true} />
          </div>
        ) : null}
        {queue.queued.length > 0 ? (
          <div data-testid="queue-waiting" style="display:flex;flex-direction:column;gap:8px;">
            <span style={`${BLOCK_LABEL}color:#a0a0b8;`}>{`Queued (${queue.queued.length})`}</span>
            {queue.queued.map((j, i) => (
              <JobCard key={`q-${i}`} job={j} is_running={false} />
            ))}
          </div>
        ) : null}
        {queue.history.length > 0 ? (
          <div data-testid="queue-history" style="display:flex;flex-direction:column;gap:8px;">
            <span style={`${BLOCK_LABEL}color:#a0a0b8;`}>History</span>
            {historyNewestFirst(queue.history).map((j, i) => (
              <JobCard key={`h-${i}`} job={j} is_running={false} />
            ))}
          </div>
        ) : null}
        {empty ? <div style="text-align:center;padding:40px 0;color:#606068;font-size:13px;">No stem jobs yet.</div> : null}
      </div>
    </DialogFrame>
  );
}
