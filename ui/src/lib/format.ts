// Shared formatters; "—" stands for a missing value.
export const MISSING = "—";

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(n: number | null | undefined): string {
  if (n == null || typeof n !== "number" || Number.isNaN(n)) return MISSING;
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  return `${value < 100 ? value.toFixed(1) : Math.round(value).toString()} ${BYTE_UNITS[unit]}`;
}

// "1,000,981" in every locale: the engine's own grouping follows the process's locale, which
// groups under one and not under another.
export function formatNumber(n: number | null | undefined): string {
  if (n == null) return MISSING;
  if (!Number.isFinite(n)) return String(n);
  const [whole, fraction] = Math.abs(n).toString().split(".");
  const grouped = whole.includes("e") ? whole : whole.replace(/\B(?=(\d{3})+$)/g, ",");
  return `${n < 0 ? "-" : ""}${grouped}${fraction ? `.${fraction}` : ""}`;
}

export function formatDuration(ms: number | null | undefined): string {
  if (ms == null) return MISSING;
  if (ms < 1000) return `${ms} ms`;
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

function parseDate(text: string): Date | null {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDateTime(text: string | null | undefined): string {
  if (!text) return MISSING;
  const date = parseDate(text);
  if (!date) return text;
  return date.toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function formatTime(text: string): string {
  const date = parseDate(text);
  if (!date) return text;
  return date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function formatRelativeTime(text: string | null | undefined): string {
  if (!text) return "never";
  const date = parseDate(text);
  if (!date) return text;
  const s = Math.round((Date.now() - date.getTime()) / 1000);
  if (s < 45) return "just now";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} h ago`;
  const d = Math.round(h / 24);
  if (d < 30) return `${d} d ago`;
  return formatDateTime(text);
}

// A server by its product and version: MariaDB reports its name inside the version text
// ("10.11.19-MariaDB-log"), MySQL does not.
export function serverLabel(version: string): string {
  const mariadb = /-MariaDB/i;
  return mariadb.test(version) ? `MariaDB ${version.replace(mariadb, "")}` : `MySQL ${version}`;
}

// The product and its version number alone ("MariaDB 10.11.19"), for a narrow column; the
// builder's suffix ("-0+deb12u1", "-log") is in serverLabel.
export function serverShortLabel(version: string): string {
  const number = /^\d+(\.\d+)*/.exec(version.replace(/^5\.5\.5-(?=\d+\.\d+\.\d+-MariaDB)/i, ""));
  const label = serverLabel(version);
  return number ? `${label.slice(0, label.indexOf(" "))} ${number[0]}` : label;
}

// "1 table", "2 tables": the count with the word that fits it.
export function counted(count: number, one: string, many: string): string {
  return `${formatNumber(count)} ${count === 1 ? one : many}`;
}
