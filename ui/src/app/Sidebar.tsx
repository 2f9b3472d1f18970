import type { ComponentType } from "react";
import {
  CopyIcon,
  HistoryIcon,
  LayoutDashboardIcon,
  MoonIcon,
  ServerIcon,
  SettingsIcon,
  SunIcon,
  SunMoonIcon,
} from "lucide-react";
import { toast } from "sonner";
import { ProgressCircle } from "../components/ProgressCircle";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import { labelOf, stageLabels } from "../lib/labels";
import type { AppError, Page, Theme } from "../lib/types";
import { cn } from "../lib/utils";
import { useRunningOperations } from "../stores/liveOperations";
import { useNavigationStore } from "../stores/navigation";
import { useSettingsStore } from "../stores/settings";
import { formatShortcut, navItems, settingsShortcut } from "./shortcuts";

const navIcons: Record<Page, ComponentType<{ className?: string }>> = {
  dashboard: LayoutDashboardIcon,
  connections: ServerIcon,
  clone: CopyIcon,
  history: HistoryIcon,
  settings: SettingsIcon,
};

export const themeCycle: Theme[] = ["system", "light", "dark"];

export function nextTheme(theme: Theme): Theme {
  return themeCycle[(themeCycle.indexOf(theme) + 1) % themeCycle.length];
}

interface NavButtonProps {
  page: Page;
  label: string;
  shortcut: string;
  badge?: number;
}

export function NavButton({ page, label, shortcut, badge }: NavButtonProps) {
  const current = useNavigationStore((s) => s.page === page);
  const Icon = navIcons[page];
  return (
    <button
      type="button"
      aria-current={current ? "page" : undefined}
      onClick={() => useNavigationStore.getState().navigate(page)}
      className={cn(
        "group flex h-8 w-full items-center gap-2.5 rounded-md px-2.5 text-left text-sidebar-foreground transition-colors hover:bg-sidebar-accent",
        current && "bg-sidebar-accent font-medium",
      )}
    >
      <Icon className={cn("size-4 text-muted-foreground", current && "text-primary")} />
      <span className="flex-1 truncate">{label}</span>
      {badge ? (
        <span
          data-testid="nav-badge"
          className="flex size-5 items-center justify-center rounded-full bg-primary text-[10px] font-semibold text-primary-foreground"
        >
          {badge}
        </span>
      ) : (
        <span className="text-[11px] text-muted-foreground opacity-0 group-hover:opacity-100">
          {formatShortcut(shortcut)}
        </span>
      )}
    </button>
  );
}

function RunningCard() {
  const running = useRunningOperations();
  if (running.length === 0) return null;
  const first = running[0];
  const fraction = first.progress?.fraction;
  const known = typeof fraction === "number" && Number.isFinite(fraction);
  return (
    <button
      type="button"
      data-testid="running-card"
      onClick={() => useNavigationStore.getState().navigate("clone")}
      className="surface flex w-full items-center gap-2.5 p-2.5 text-left"
    >
      <ProgressCircle size={30} stroke={3} state="active" fraction={fraction} />
      <div className="min-w-0 flex-1 text-xs">
        <div className="truncate font-medium">
          {first.progress ? labelOf(stageLabels, first.progress.stage) : "Starting"}
          {known ? ` · ${Math.round(fraction * 100)}%` : ""}
        </div>
        <div className="truncate text-muted-foreground">
          {running.length > 1 ? `${running.length} clones running` : "Clone in progress"}
        </div>
      </div>
    </button>
  );
}

function ThemeButton() {
  const theme = useSettingsStore((s) => s.settings?.theme ?? "system");
  const Icon = theme === "dark" ? MoonIcon : theme === "light" ? SunIcon : SunMoonIcon;
  const cycle = async () => {
    const { settings, save } = useSettingsStore.getState();
    if (!settings) return;
    try {
      await save({ ...settings, theme: nextTheme(settings.theme) });
    } catch (failure) {
      toast.error((failure as AppError).message || "Could not change theme");
    }
  };
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label="Change theme"
          data-theme-setting={theme}
          onClick={cycle}
          className="flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-sidebar-accent"
        >
          <Icon className="size-4" />
        </button>
      </TooltipTrigger>
      <TooltipContent>Theme: {theme}</TooltipContent>
    </Tooltip>
  );
}

export function Sidebar() {
  const runningCount = useRunningOperations().length;
  return (
    <aside className="flex w-[232px] shrink-0 flex-col bg-sidebar text-sidebar-foreground">
      <div data-drag-region className="h-12 shrink-0" />
      <div data-drag-region className="flex items-center gap-2.5 px-4 pb-4">
        <img src="/app-icon.png" alt="" width={32} height={32} draggable={false} className="size-8" />
        <div data-drag-region className="min-w-0">
          <div className="font-semibold">Tarnwell</div>
          <div className="text-xs text-muted-foreground">Safe database cloning</div>
        </div>
      </div>
      <nav aria-label="Main" className="flex flex-col gap-0.5 px-2">
        {navItems.map((item) => (
          <NavButton
            key={item.page}
            page={item.page}
            label={item.label}
            shortcut={item.shortcut}
            badge={item.page === "clone" && runningCount > 0 ? runningCount : undefined}
          />
        ))}
      </nav>
      <div className="mt-auto flex flex-col gap-2 px-2 pb-2">
        <RunningCard />
        <NavButton page="settings" label="Settings" shortcut={settingsShortcut} />
        <div className="flex items-center justify-between px-2.5 text-xs text-muted-foreground">
          <span data-testid="status-line">{runningCount > 0 ? "Working…" : "Idle"}</span>
          <ThemeButton />
        </div>
      </div>
    </aside>
  );
}
