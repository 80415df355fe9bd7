import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import i18n from '@/i18n';
import { reportRefused, reportUnreachable, resetProgramStateForTests } from '@/lib/connection';
import { ProgramGate } from './ProgramGate';

function renderPage() {
  render(
    <ProgramGate>
      <p>Monitoramento Ativo</p>
    </ProgramGate>,
  );
}

describe('what the page shows when it cannot reach the program', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    resetProgramStateForTests();
  });

  it.each([
    ['pt', 'O programa não está em execução', 'Aguardando o programa...'],
    ['en', 'The program is not running', 'Waiting for the program...'],
    ['it', 'Il programma non è in esecuzione', 'In attesa del programma...'],
  ])('in %s, a program that stopped: "%s" in place of the data', async (lng, title, waiting) => {
    await i18n.changeLanguage(lng);
    resetProgramStateForTests(() => undefined);
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    renderPage();
    expect(screen.getByText('Monitoramento Ativo')).toBeTruthy();
    await act(() => reportUnreachable());
    expect(screen.getByRole('heading').textContent).toBe(title);
    expect(screen.getByText(waiting)).toBeTruthy();
    expect(screen.queryByText('Monitoramento Ativo')).toBeNull();
  });

  it.each([
    ['pt', 'Este navegador não tem acesso ao programa', 'no arquivo .run/program.log, na pasta onde você rodou make run.'],
    ['en', 'This browser has no access to the program', 'in the file .run/program.log, in the folder where you ran make run.'],
    ['fr', "Ce navigateur n'a pas accès au programme", 'dans le fichier .run/program.log, dans le dossier où vous avez lancé make run.'],
  ])('in %s, a browser without the launch secret: "%s", and where the address is printed', async (lng, title, logLine) => {
    await i18n.changeLanguage(lng);
    renderPage();
    act(() => reportRefused());
    expect(screen.getByRole('heading').textContent).toBe(title);
    const items = screen.getAllByRole('listitem').map((li) => li.textContent);
    expect(items[0]).toContain('Abra no navegador:');
    expect(items[1]).toBe(logLine);
    expect(screen.queryByText('Monitoramento Ativo')).toBeNull();
    expect(screen.queryByRole('textbox')).toBeNull();
  });
});
