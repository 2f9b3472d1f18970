// The interface's check of a typed database name; the back end repeats it with the same classes.
export const MAX_NAME_CHARS = 64;
const ALLOWED = new RegExp(`^[\\p{Alphabetic}\\p{N}_$-]{1,${MAX_NAME_CHARS}}$`, "u");
const SYSTEM_SCHEMAS = ["mysql", "information_schema", "performance_schema", "sys"];

// ASCII-only case folding, as the server's own comparison of these names.
export function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export function validateDatabaseNameInput(name: string): string | null {
  if (!name) return "Database name is required";
  if (!ALLOWED.test(name)) return "Use only letters, digits, '_', '$' and '-' (max 64)";
  if (name.startsWith("-")) return "Must not start with '-'";
  if (/^[0-9]+$/.test(name)) return "Must not consist only of digits";
  if (SYSTEM_SCHEMAS.includes(asciiLower(name))) return "System schemas cannot be used";
  return null;
}
