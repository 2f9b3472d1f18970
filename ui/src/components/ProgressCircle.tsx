import { useId, type ReactNode } from "react";
import { cn } from "../lib/utils";

export type ProgressState = "active" | "done" | "failed" | "cancelled";

interface ProgressCircleProps {
  size?: number;
  stroke?: number;
  fraction?: number | null;
  state?: ProgressState;
  showIcon?: boolean;
  children?: ReactNode;
  className?: string;
}

export function progressGeometry(size: number, stroke: number, fraction: number | null | undefined, state: ProgressState) {
  const radius = (size - stroke) / 2;
  const circumference = 2 * Math.PI * radius;
  const determinate = state === "active" && typeof fraction === "number" && Number.isFinite(fraction);
  // The arc moves in the whole percents the ring shows: each finer move would restart its easing,
  // and with an event every few hundred milliseconds the ring would never stop drawing.
  const shown = state === "done" ? 1 : determinate ? Math.round(Math.min(1, Math.max(0, fraction as number)) * 100) / 100 : 0;
  const spinning = state === "active" && !determinate;
  const offset = state === "failed" || state === "cancelled" ? 0 : circumference * (1 - shown);
  const value = determinate || state === "done" ? Math.round(shown * 100) : undefined;
  return { radius, circumference, determinate, shown, spinning, offset, value };
}

const strokeClass: Record<ProgressState, string> = {
  done: "stroke-success",
  failed: "stroke-destructive",
  cancelled: "stroke-muted-foreground",
  active: "",
};

export function ProgressCircle({
  size = 120,
  stroke = 8,
  fraction,
  state = "active",
  showIcon = false,
  children,
  className,
}: ProgressCircleProps) {
  const gradientId = useId();
  const g = progressGeometry(size, stroke, fraction, state);
  const centre = size / 2;
  const iconSize = size * 0.34;
  const iconOrigin = centre - iconSize / 2;
  const scale = iconSize / 24;
  const icon =
    showIcon && state === "done" ? (
      <path d="M5 12.5l4.5 4.5L19 7.5" className="stroke-success" />
    ) : showIcon && state === "failed" ? (
      <path d="M6 6l12 12M18 6L6 18" className="stroke-destructive" />
    ) : showIcon && state === "cancelled" ? (
      <path d="M6 12h12" className="stroke-muted-foreground" />
    ) : null;

  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={g.value}
      data-state={state}
      data-spinning={g.spinning ? "" : undefined}
      className={cn("relative inline-flex shrink-0 items-center justify-center", className)}
      style={{ width: size, height: size }}
    >
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} className="absolute inset-0">
        <defs>
          <linearGradient id={gradientId} x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stopColor="oklch(0.72 0.14 200)" />
            <stop offset="100%" stopColor="var(--primary)" />
          </linearGradient>
        </defs>
        <circle cx={centre} cy={centre} r={g.radius} fill="none" strokeWidth={stroke} className="stroke-muted" />
        {g.spinning ? (
          <g className="animate-ring-spin" style={{ transformOrigin: "center" }}>
            <circle
              data-arc="spin"
              cx={centre}
              cy={centre}
              r={g.radius}
              fill="none"
              strokeWidth={stroke}
              strokeLinecap="round"
              stroke={`url(#${gradientId})`}
              strokeDasharray={`${g.circumference * 0.28} ${g.circumference}`}
              transform={`rotate(-90 ${centre} ${centre})`}
            />
          </g>
        ) : (
          <circle
            data-arc="value"
            cx={centre}
            cy={centre}
            r={g.radius}
            fill="none"
            strokeWidth={stroke}
            strokeLinecap="round"
            stroke={state === "active" ? `url(#${gradientId})` : undefined}
            className={strokeClass[state]}
            strokeDasharray={g.circumference}
            strokeDashoffset={g.offset}
            transform={`rotate(-90 ${centre} ${centre})`}
            style={{
              transition:
                "stroke-dashoffset 500ms cubic-bezier(0.22, 1, 0.36, 1), stroke 300ms ease, color 300ms ease",
            }}
          />
        )}
        {icon && (
          <g transform={`translate(${iconOrigin} ${iconOrigin}) scale(${scale})`} fill="none">
            <g strokeWidth={3} strokeLinecap="round" strokeLinejoin="round" className="animate-draw" strokeDasharray={40} strokeDashoffset={40}>
              {icon}
            </g>
          </g>
        )}
      </svg>
      {!icon && <div className="relative">{children}</div>}
    </div>
  );
}
