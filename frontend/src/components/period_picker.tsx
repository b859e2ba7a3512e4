// The choice of a chart's period (this week, month, year, all time, or two days picked) and of
// how many entries each chart lists.

import { useEffect, useState } from "preact/hooks";

import { type Period, type PeriodName, kPeriodChoices, today } from "../periods.ts";

export const kChartSizes = [14, 25, 50, 100];

export function PeriodPicker({
  period,
  onPeriod,
  size,
  onSize,
  timeZone,
}: {
  period: Period;
  onPeriod: (period: Period) => void;
  size: number;
  onSize: (size: number) => void;
  timeZone: string;
}) {
  const [from, setFrom] = useState(period.from ?? "");
  const [to, setTo] = useState(period.to ?? "");
  const [custom, setCustom] = useState(period.name === "custom");
  useEffect(() => {
    setCustom(period.name === "custom");
    if (period.name === "custom") {
      setFrom(period.from ?? "");
      setTo(period.to ?? "");
    }
  }, [period.name, period.from, period.to]);

  const choose = (name: PeriodName) => {
    if (name !== "custom") {
      setCustom(false);
      onPeriod({ name });
      return;
    }
    // The fields open on this month so far; the charts change when the person applies them.
    setCustom(true);
    const day = today(new Date(), timeZone);
    if (!from) setFrom(`${day.slice(0, 8)}01`);
    if (!to) setTo(day);
  };

  return (
    <div class="period-picker">
      <div class="segmented" role="group" aria-label="Period">
        {kPeriodChoices.map((choice) => {
          const pressed = choice.name === "custom" ? custom : !custom && period.name === choice.name;
          return (
            <button
              key={choice.name}
              type="button"
              class={pressed ? "segment segment-on" : "segment"}
              aria-pressed={pressed}
              onClick={() => choose(choice.name)}
            >
              {choice.label}
            </button>
          );
        })}
      </div>
      <div class="field field-inline">
        <label for="chart-size">Show</label>
        <select
          id="chart-size"
          value={String(size)}
          onChange={(e) => onSize(Number((e.currentTarget as HTMLSelectElement).value))}
        >
          {kChartSizes.map((n) => (
            <option key={n} value={String(n)}>
              top {n}
            </option>
          ))}
        </select>
      </div>
      {custom && (
        <form
          class="custom-period"
          onSubmit={(event) => {
            event.preventDefault();
            onPeriod({ name: "custom", from, to });
          }}
        >
          <div class="field">
            <label for="period-from">First day</label>
            <input id="period-from" type="date" value={from} onInput={(e) => setFrom((e.currentTarget as HTMLInputElement).value)} />
          </div>
          <div class="field">
            <label for="period-to">Last day</label>
            <input id="period-to" type="date" value={to} onInput={(e) => setTo((e.currentTarget as HTMLInputElement).value)} />
          </div>
          <button type="submit">Show period</button>
        </form>
      )}
    </div>
  );
}
